#include "controller/session.hpp"

#include <algorithm>

#include "controller/attach.hpp"
#include "controller/conn.hpp"
#include "crypto/crypto.hpp"

namespace corv::controller {

using protocol::Message;
using protocol::Value;

Session::Session(std::shared_ptr<Conn> conn, std::string clientID)
    : Session([conn](const Message& m) { return conn->Send(m); }, conn->Paired().HomeDir,
              conn->Paired().OS, std::move(clientID)) {}

Session::Session(SendFn send, std::string home, std::string os, std::string clientID)
    : send_(std::move(send)),
      home_(std::move(home)),
      os_(std::move(os)),
      clientID_(std::move(clientID)) {}

std::vector<PTYInfo> ParsePTYList(const Message& m) {
    std::vector<PTYInfo> list;
    const Value* ptys = m.find("ptys");
    if (ptys == nullptr || !ptys->is_array()) return list;
    for (const Value& p : *ptys) {
        if (!p.is_object()) continue;
        list.push_back(PTYInfo{protocol::asInt(p, "pty_id"), protocol::asString(p, "cwd"),
                               protocol::asString(p, "state"),
                               protocol::asString(p, "controller_id"),
                               protocol::asString(p, "client_id")});
    }
    return list;
}

void Session::Handle(const Message& m) {
    std::string_view type = m.type();
    if (type == "PTY_DATA") {
        if (!owns(m)) return;
        auto data = crypto::base64Decode(m.getString("data"));
        if (!data || data->empty()) return;
        // Waiting here holds up the connection's receive loop: that is the
        // terminal's flow control while the drawer is behind.
        (void)output_.send(std::move(*data), done_.token());
    } else if (type == "PTY_EXIT") {
        if (owns(m)) {
            unbind();
            putEvent(Event{true, m.getInt("code"), ""});
        } else {
            rememberExit(m.getInt("pty_id"), m.getInt("code"));
        }
    } else if (type == "PTY_LIST") {
        deliverList(ParsePTYList(m));
    } else if (type == "PTY_ERROR") {
        if (owns(m)) putEvent(Event{false, 0, m.getString("reason")});
    }
}

void Session::putEvent(Event e) {
    (void)events_.send(std::move(e), done_.token());
}

bool Session::owns(const Message& m) {
    std::lock_guard lock(mu_);
    return bound_ && m.getInt("pty_id") == ptyID_;
}

std::pair<int64_t, bool> Session::current() {
    std::lock_guard lock(mu_);
    return {ptyID_, bound_};
}

bool Session::bind(int64_t id) {
    std::optional<int64_t> exited;
    {
        std::lock_guard lock(mu_);
        ptyID_ = id;
        bound_ = true;
        if (unclaimed_) {
            if (auto it = unclaimed_->find(id); it != unclaimed_->end()) exited = it->second;
            unclaimed_.reset();
        }
        if (exited) bound_ = false;
    }
    // The PTY ended between the listing and now: the attempt ends at once.
    if (exited) putEvent(Event{true, *exited, ""});
    return !exited;
}

void Session::unbind() {
    std::lock_guard lock(mu_);
    bound_ = false;
}

void Session::rememberExit(int64_t id, int64_t code) {
    std::lock_guard lock(mu_);
    if (bound_) return;
    if (!unclaimed_) unclaimed_.emplace();
    if (unclaimed_->size() >= kMaxUnclaimed && !unclaimed_->contains(id))
        unclaimed_->erase(unclaimed_->begin());
    (*unclaimed_)[id] = code;
}

void Session::deliverList(std::vector<PTYInfo> list) {
    std::shared_ptr<ListReply> reply;
    {
        std::lock_guard lock(mu_);
        reply = std::move(pendList_);
        pendList_.reset();
    }
    if (reply) reply->trySend(std::move(list));  // it has room for exactly this reply
}

Result<std::vector<PTYInfo>> Session::List(const async::Token& token) {
    auto reply = std::make_shared<ListReply>(1);
    {
        std::lock_guard lock(mu_);
        if (pendList_) return fail(kListInFlight);
        pendList_ = reply;
    }
    if (auto sent = send_(Message("LIST_PTY")); !sent) {
        std::lock_guard lock(mu_);
        pendList_.reset();
        return fail(sent.error());
    }
    async::CancelSource wait(token);
    auto onDetach = done_.token().onCancel([&wait] { wait.cancel(); });
    auto list = reply->receive(wait.token());
    if (list) return std::move(*list);
    if (done_.token().done()) return fail(kDetached);
    {
        std::lock_guard lock(mu_);
        if (pendList_ == reply) pendList_.reset();
    }
    return fail(async::tokenError(token));
}

int64_t Session::nextPTYID(const std::vector<PTYInfo>& list) {
    for (int64_t id = 1;; ++id) {
        bool used = false;
        for (const auto& p : list)
            used = used || p.ID == id;
        if (!used) return id;
    }
}

Result<OpenResult> Session::Open(const async::Token& token, const std::string& cwd, int cols,
                                 int rows, bool forceNew) {
    auto list = List(token);
    if (!list) return fail(list.error());
    return openFrom(*list, cwd, cols, rows, forceNew);
}

Result<std::optional<OpenResult>> Session::Reopen(const async::Token& token, const std::string& cwd,
                                                  int cols, int rows, bool forceNew) {
    auto list = List(token);
    if (!list) return fail(list.error());
    auto [id, bound] = current();
    // Unbound, the PTY has ended and its exit is on its way to the owner.
    if (!bound) return std::nullopt;
    auto listed = std::find_if(list->begin(), list->end(),
                               [id = id](const PTYInfo& p) { return p.ID == id; });
    if (listed == list->end()) {
        // The Agent never started it: the creation was lost while it was away.
        unbind();
        auto opened = openFrom(*list, cwd, cols, rows, forceNew);
        if (!opened) return fail(opened.error());
        return std::optional<OpenResult>(std::move(*opened));
    }
    // Still there: output missed while the Agent was away is redrawn.
    if (listed->Running() && cols > 0 && rows > 0) {
        if (auto ok = redrawAt(cols, rows); !ok) return fail(ok.error());
    }
    return std::nullopt;
}

Result<OpenResult> Session::openFrom(const std::vector<PTYInfo>& list, const std::string& cwd,
                                     int cols, int rows, bool forceNew) {
    std::string dir = ResolveRemotePath(cwd, home_, os_);
    if (!forceNew) {
        AttachChoice choice = ChooseAttach(list, dir, clientID_, os_);
        if (choice.attach) {
            // A PTY that already exited leaves the session unbound, and its exit
            // event must reach the caller rather than a failed redraw.
            if (bind(choice.pty.ID) && cols > 0 && rows > 0) {
                if (auto ok = redrawAt(cols, rows); !ok) return fail(ok.error());
            }
            return OpenResult{choice.pty.ID, dir, true, choice.shared, {}};
        }
    }

    std::vector<PTYInfo> displaced = Displaced(list, dir, os_);
    int64_t id = nextPTYID(list);
    bind(id);  // before sending, so output that follows the creation at once is ours
    Message create("CREATE_PTY", {{"pty_id", id}, {"cwd", dir}, {"client_id", clientID_}});
    if (cols > 0 && rows > 0) {
        create.set("cols", cols);
        create.set("rows", rows);
    }
    if (auto sent = send_(create); !sent) {
        unbind();
        return fail(sent.error());
    }
    return OpenResult{id, dir, false, false, std::move(displaced)};
}

Status Session::Write(std::span<const uint8_t> bytes) {
    auto [id, bound] = current();
    if (!bound) return fail(kNotAttached);
    if (bytes.empty()) return {};
    return send_(Message("INPUT", {{"pty_id", id}, {"data", crypto::base64Encode(bytes)}}));
}

Status Session::Resize(int cols, int rows) {
    auto [id, bound] = current();
    if (!bound) return fail(kNotAttached);
    if (cols < 1 || rows < 1)
        return fail("invalid window size " + std::to_string(cols) + "x" + std::to_string(rows));
    return send_(Message("RESIZE", {{"pty_id", id}, {"cols", cols}, {"rows", rows}}));
}

Status Session::redrawAt(int cols, int rows) {
    // Two size changes make a full-screen program in a re-attached PTY redraw.
    if (cols > 1) {
        if (auto ok = Resize(cols - 1, rows); !ok) return ok;
    }
    return Resize(cols, rows);
}

void Session::Detach() {
    done_.cancel();
}

}  // namespace corv::controller
