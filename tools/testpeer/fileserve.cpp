#include "fileserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "crypto/crypto.hpp"
#include "file/digest.hpp"
#include "records.hpp"

namespace corv::testpeer {

namespace fs = std::filesystem;
using protocol::Message;
using transport::Clock;

namespace {

constexpr size_t kChunk = 256 * 1024;
// How long a stream may stay silent before the transfer gives up on it.
constexpr auto kStreamSilence = std::chrono::seconds(30);

// `given` cleaned, when it is absolute and lies below `dir` by name.
std::optional<fs::path> inside(const std::string& dir, const std::string& given) {
    fs::path p(given);
    if (given.empty() || !p.is_absolute()) return std::nullopt;
    p = p.lexically_normal();
    const fs::path rel = p.lexically_relative(fs::path(dir).lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return p;
}

Error errnoError(const std::string& what) {
    return Error(what + ": " + std::strerror(errno));
}

// An open descriptor, closed on every way out.
struct fd {
    int n = -1;
    ~fd() {
        if (n >= 0) ::close(n);
    }
};

}  // namespace

struct FileServe::request {
    explicit request(const async::Token& parent) : cancel(parent) {}
    std::string direction;
    fs::path path;
    int64_t size = 0;
    std::string sha;
    int64_t mode = 0, mtimeMs = 0;
    bool overwrite = false;
    bool awaitsStream = false;   // a push accepted, its stream not come yet
    async::CancelSource cancel;  // the client cancelled or failed the request
};

bool ServeRecord::ended() const {
    auto final = [](const Message& m) {
        return m.type() == "file_complete" || m.type() == "file_error" || m.type() == "file_cancel";
    };
    return std::any_of(answers.begin(), answers.end(), final) ||
           std::any_of(later.begin(), later.end(), final);
}

FileServe::FileServe(std::string dir) : dir_(std::move(dir)) {}

FileServe::~FileServe() {
    tasks_.close();
}

void FileServe::script(ServeScript s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
}

void FileServe::attach(ToolsLink* link) {
    {
        std::unique_lock lock(linkMu_);
        link_ = link;
    }
    if (link != nullptr) return;
    // The requests came through the link that goes: none of them can end
    // normally any more, and a held stream must not hold up the Relay.
    std::lock_guard lock(mu_);
    for (auto& [id, r] : requests_)
        r->cancel.cancel();
}

void FileServe::setBarrier(std::function<std::shared_ptr<async::Event>()> barrier) {
    barrier_ = std::move(barrier);
}

bool FileServe::handle(const Message& m) {
    const std::string type(m.type());
    const std::string id = m.getText("request_id");
    if (type == "file_offer") {
        // Known at once, so that a cancel right behind the offer finds it.
        auto r = std::make_shared<request>(tasks_.token());
        {
            std::lock_guard lock(mu_);
            requests_[id] = r;
            records_[id].offer = m;
            changed_.notify_all();
        }
        auto gate = barrier_ ? barrier_() : nullptr;
        // A push that waits for nothing is answered here: it only looks at
        // the target, and a task of its own would cost each small file of a
        // sync a thread hand-over. A pull reads and hashes its source, which
        // may take long, and so has a task.
        if ((!gate || gate->isSet()) && m.getText("direction") == "push") {
            offer(m, r);
            return true;
        }
        (void)tasks_.go([this, m, r, gate] {
            if (gate && !gate->wait(r->cancel.token())) return;
            offer(m, r);
        });
        return true;
    }
    if (type != "file_cancel" && type != "file_complete" && type != "file_error") return false;
    std::shared_ptr<request> r;
    {
        std::lock_guard lock(mu_);
        auto it = requests_.find(id);
        if (it == requests_.end()) return false;
        r = it->second;
    }
    note(id, [&](ServeRecord& rec) { rec.later.push_back(m); });
    if (type != "file_complete") r->cancel.cancel();
    return true;
}

bool FileServe::owns(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = requests_.find(id);
    return it != requests_.end() && it->second->awaitsStream;
}

ServeRecord FileServe::record(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    return it == records_.end() ? ServeRecord{} : it->second;
}

Result<ServeRecord> FileServe::waitFor(const std::string& id,
                                       const std::function<bool(const ServeRecord&)>& ready,
                                       const async::Token& token) const {
    return waitForRecord(mu_, changed_, records_, id, ready, token);
}

void FileServe::note(const std::string& id, const std::function<void(ServeRecord&)>& change) {
    std::lock_guard lock(mu_);
    change(records_[id]);
    changed_.notify_all();
}

void FileServe::answer(const std::string& id, const Message& m) {
    // Recorded first: the client may act on the answer before the send returns.
    note(id, [&](ServeRecord& r) { r.answers.push_back(m); });
    std::shared_lock lock(linkMu_);
    if (link_ != nullptr) (void)link_->sendToTools(m.value());
}

void FileServe::refuse(const std::string& id, const std::string& code, const std::string& text) {
    Message m("file_error", {{"request_id", id}, {"code", code}});
    if (!text.empty()) m.set("message", text);
    answer(id, std::move(m));
}

void FileServe::offer(const Message& m, const std::shared_ptr<request>& r) {
    const std::string id = m.getText("request_id");
    r->direction = m.getText("direction");
    const auto* overwrite = m.find("overwrite");
    r->overwrite = overwrite && overwrite->is_boolean() && overwrite->get<bool>();
    ServeScript s;
    {
        std::lock_guard lock(mu_);
        s = script_;
    }
    if (s.holdAccept) return;
    if (!s.refuseCode.empty()) return refuse(id, s.refuseCode, s.refuseMessage);
    auto path = inside(dir_, m.getText("path"));
    if (!path) return refuse(id, "path_outside_root", "unsafe file path");
    r->path = *path;
    std::error_code ec;
    const auto status = fs::symlink_status(r->path, ec);
    if (r->direction == "pull") return pull(id, r, r->cancel.token());
    if (r->direction != "push") return refuse(id, "invalid_request", "");

    auto size = m.getInteger("size");
    r->sha = m.getText("sha256");
    if (!size || *size < 0 || r->sha.size() != 64) return refuse(id, "invalid_request", "");
    r->size = *size;
    r->mode = m.getInteger("mode").value_or(0);
    r->mtimeMs = m.getInteger("mtime_ms").value_or(0);
    if (fs::is_symlink(status)) return refuse(id, "path_outside_root", "unsafe file path");
    if (fs::exists(status) && !r->overwrite) {
        return refuse(id, "already_exists", "file already exists");
    }
    {
        std::lock_guard lock(mu_);
        r->awaitsStream = true;
    }
    answer(id, Message("file_accept", {{"request_id", id}, {"offset", 0}}));
}

void FileServe::pull(const std::string& id, std::shared_ptr<request> r, const async::Token& token) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(r->path, ec))) {
        return refuse(id, "path_outside_root", "unsafe file path");
    }
    fd f{::open(r->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (f.n < 0 || ::fstat(f.n, &st) != 0) return refuse(id, "io_error", errnoError("open").text());
    auto sha = file::Sha256Of(
        [&f](std::span<uint8_t> buf) -> Result<size_t> {
            for (;;) {
                const ssize_t n = ::read(f.n, buf.data(), buf.size());
                if (n >= 0) return static_cast<size_t>(n);
                if (errno != EINTR) return fail(errnoError("read"));
            }
        },
        st.st_size, token);
    // A request the client gave up on is not answered any more.
    if (!sha && token.done()) return;
    if (!sha) return refuse(id, "io_error", sha.error().text());
    const int64_t mtimeMs =
        int64_t{st.st_mtim.tv_sec} * 1000 + int64_t{st.st_mtim.tv_nsec} / 1000000;
    ServeScript s;
    {
        std::lock_guard lock(mu_);
        s = script_;
    }
    answer(id, Message("file_accept", {{"request_id", id},
                                       {"offset", 0},
                                       {"size", s.announceSize.value_or(st.st_size)},
                                       {"sha256", s.announceSha256.value_or(*sha)},
                                       {"mode", s.announceMode.value_or(st.st_mode & 0777)},
                                       {"mtime_ms", mtimeMs}}));
    if (!s.failPull.empty()) return refuse(id, s.failPull, "");
    if (sendPulled(id, r->path.string(), static_cast<uint64_t>(st.st_size), token)) {
        note(id, [](ServeRecord& rec) { rec.streamed = true; });
    }
}

Status FileServe::sendPulled(const std::string& id, const std::string& path, uint64_t length,
                             const async::Token& token) {
    auto header = fileHeader(id, protocol::kCVDSDirectionPull, length);
    if (!header) return fail(header.error());
    fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.n < 0) return fail(errnoError("open " + path));

    Result<transport::StreamPtr> opened = fail("the file side is not reached through a Relay");
    {
        std::shared_lock lock(linkMu_);
        if (link_ != nullptr) opened = link_->openToolsStream(token);
    }
    if (!opened) return fail(opened.error());
    transport::StreamPtr s = *opened;
    // A cancelled request takes its stream down at once.
    auto reg = token.onCancel([s] { s->cancel(transport::kCodeStreamRefused); });
    // The header rides with the first bytes and the end with the last, so a
    // small file is one packet: each read looks one buffer ahead.
    std::vector<uint8_t> cur(header->size() + kChunk), ahead(kChunk);
    std::copy(header->begin(), header->end(), cur.begin());
    size_t curLen = header->size();
    auto readInto = [&](uint8_t* at) -> Result<size_t> {
        const ssize_t n = ::read(f.n, at, kChunk);
        if (n < 0) return fail(errnoError("read " + path));
        return static_cast<size_t>(n);
    };
    auto first = readInto(cur.data() + curLen);
    if (!first) return fail(first.error());
    curLen += *first;
    for (;;) {
        auto n = readInto(ahead.data());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        s->setWriteDeadline(Clock::now() + kStreamSilence);
        if (auto st = s->write(std::span(cur).first(curLen)); !st) return st;
        std::swap(cur, ahead);
        curLen = *n;
    }
    s->setWriteDeadline(Clock::now() + kStreamSilence);
    if (auto st = s->writeLast(std::span(cur).first(curLen)); !st) return st;
    return s->flush();
}

void FileServe::incoming(transport::StreamPtr stream, const protocol::CVDSHeader& header) {
    const std::string id = crypto::formatUUID(header.RequestID);
    std::shared_ptr<request> r;
    {
        std::lock_guard lock(mu_);
        auto it = requests_.find(id);
        if (it != requests_.end() && it->second->awaitsStream) {
            r = it->second;
            r->awaitsStream = false;
        }
    }
    if (!r) return stream->cancel(transport::kCodeStreamRefused);
    note(id, [](ServeRecord& rec) { rec.streamed = true; });
    bool hold;
    {
        std::lock_guard lock(mu_);
        hold = script_.holdStream;
    }
    // Held until the client gives up, which its sender must notice.
    if (hold) r->cancel.token().wait();
    auto failed = [&](const std::string& code) {
        stream->cancel(transport::kCodeStreamRefused);
        // A request the client gave up on is not answered any more.
        if (!r->cancel.token().done()) refuse(id, code, "");
    };
    if (header.Direction != protocol::kCVDSDirectionPush ||
        header.Length != static_cast<uint64_t>(r->size)) {
        return failed("size_mismatch");
    }

    const fs::path tmp = r->path.parent_path() / ("." + r->path.filename().string() + ".agent-" +
                                                  crypto::newUUID().substr(0, 8));
    fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (out.n < 0) return failed("io_error");
    std::error_code ignored;
    auto failedAfterTemp = [&](const std::string& code) {
        fs::remove(tmp, ignored);
        failed(code);
    };

    crypto::Sha256 digest;
    std::vector<uint8_t> buf(kChunk);
    uint64_t got = 0;
    for (;;) {
        stream->setReadDeadline(Clock::now() + kStreamSilence);
        auto n = stream->read(buf);
        if (!n) {
            if (n.error().is(kEOF)) break;
            return failedAfterTemp("io_error");
        }
        got += *n;
        if (got > header.Length) return failedAfterTemp("size_mismatch");
        std::span<const uint8_t> chunk(buf.data(), *n);
        if (::write(out.n, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            return failedAfterTemp("io_error");
        }
        digest.update(chunk);
    }
    if (got != header.Length) return failedAfterTemp("size_mismatch");
    if (crypto::hexEncode(digest.finish()) != r->sha) return failedAfterTemp("sha256_mismatch");
    const int64_t secs = r->mtimeMs / 1000 - (r->mtimeMs % 1000 < 0 ? 1 : 0);
    const struct timespec when = {secs, (r->mtimeMs - secs * 1000) * 1000000};
    const struct timespec times[2] = {when, when};
    if (::fchmod(out.n, static_cast<mode_t>(r->mode & 0777)) != 0 ||
        ::futimens(out.n, times) != 0 || ::fsync(out.n) != 0) {
        return failedAfterTemp("io_error");
    }
    if (r->overwrite) {
        if (::rename(tmp.c_str(), r->path.c_str()) != 0) return failedAfterTemp("io_error");
    } else {
        if (::link(tmp.c_str(), r->path.c_str()) != 0) {
            return failedAfterTemp(errno == EEXIST ? "already_exists" : "io_error");
        }
        fs::remove(tmp, ignored);
    }
    (void)stream->closeWrite();
    answer(id,
           Message("file_complete", {{"request_id", id}, {"size", r->size}, {"sha256", r->sha}}));
}

}  // namespace corv::testpeer
