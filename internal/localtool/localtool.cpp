#include "localtool/localtool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/paths.hpp"
#include "platform/platform.hpp"
#include "protocol/codec.hpp"

namespace corv::localtool {

Result<std::string> LineReader::next() {
    size_t scanned = begin_;
    for (;;) {
        auto first = buf_.begin() + static_cast<ptrdiff_t>(scanned);
        auto last = buf_.begin() + static_cast<ptrdiff_t>(end_);
        if (auto nl = std::find(first, last, '\n'); nl != last) {
            size_t at = static_cast<size_t>(nl - buf_.begin());
            std::string line(buf_.data() + begin_, at - begin_);
            begin_ = at + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (end_ - begin_ > kMaxLine) return fail(protocol::kMessageTooLarge);
        if (begin_ > 0) {
            std::copy(buf_.begin() + static_cast<ptrdiff_t>(begin_), last, buf_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        scanned = end_;
        if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLine + 1));
        auto n = conn_.read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
        if (!n) return fail(n.error());
        if (*n == 0) return fail(kEOF);
        end_ += *n;
    }
}

struct Request::State {
    platform::PipeConn conn;
    async::Token interrupt;
    protocol::Value cancelLine;
    std::optional<async::OnCancel> onCancel;
};

Request::Request(std::unique_ptr<State> state)
    : state_(std::move(state)), lines_(std::make_unique<LineReader>(state_->conn)) {}

Request::Request(Request&&) noexcept = default;

Request::~Request() {
    if (!state_) return;
    // A cancel line still being written must not hold the tool up: closing
    // ends that write, and only then is its registration waited for.
    state_->conn.close();
    state_->onCancel.reset();
}

Result<Request> Request::start(std::string_view tool, std::string_view socket,
                               const protocol::Value& request, std::ostream& err) {
    auto conn = platform::dialPipe(socket, kDialTimeout);
    if (!conn) {
        err << tool << ": daemon unavailable: " << conn.error().text() << "\n";
        return fail(conn.error());
    }
    auto line = protocol::encodeLine(request);
    if (!line) return fail(line.error());
    if (auto ok = conn->writeAll(*line); !ok) return fail(ok.error());
    auto state = std::make_unique<State>();
    state->conn = std::move(*conn);
    return Request(std::move(state));
}

void Request::cancelOn(const async::Token& interrupt, protocol::Value cancelLine) {
    State& s = *state_;
    s.interrupt = interrupt;
    s.cancelLine = std::move(cancelLine);
    s.onCancel = interrupt.onCancel([&s] {
        if (auto line = protocol::encodeLine(s.cancelLine)) (void)s.conn.writeAll(*line);
    });
}

bool Request::interrupted() const {
    return state_->interrupt.done();
}

int Request::relay(const Handler& handle) {
    for (;;) {
        auto line = lines_->next();
        if (!line) return interrupted() ? kExitInterrupted : kExitFailed;
        protocol::Message m;
        switch (classify(*line, m)) {
            case LineKind::NotAnObject:
                return kExitFailed;
            case LineKind::OtherObject:
                continue;
            case LineKind::Message:
                if (auto code = handle(m)) return *code;
        }
    }
}

LineKind classify(std::string_view line, protocol::Message& out) {
    auto m = protocol::parseMessage(line);
    if (m) {
        out = std::move(*m);
        return LineKind::Message;
    }
    // An object whose "type" is missing, not text, or too long.
    if (m.error().is(protocol::kInvalidType)) return LineKind::OtherObject;
    return LineKind::NotAnObject;
}

int launch(const Invocation& inv, Streams s, const Perform& perform) {
    if (inv.exitNow) return *inv.exitNow;
    platform::SignalCapture signals(platform::SignalCapture::HangUp::Leave);
    return perform(inv.socket, inv.request, s, signals.token());
}

int errorLine(std::string_view tool, const protocol::Message& m, bool interrupted,
              std::ostream& err, int codeExit) {
    err << tool << ": " << m.getText("code") << " " << m.getText("message") << "\n" << std::flush;
    return interrupted ? kExitInterrupted : codeExit;
}

Operand remote(std::string_view operand) {
    size_t colon = operand.find(':');
    if (colon == std::string_view::npos || colon < 2 || colon == operand.size() - 1) return {};
    return {std::string(operand.substr(0, colon)), std::string(operand.substr(colon + 1)), true};
}

std::expected<Operands, int> operands(std::string_view tool, std::string_view missing,
                                      const std::vector<std::string>& args, std::ostream& err) {
    if (args.size() != 2) {
        err << tool << ": " << missing << "\n" << std::flush;
        return std::unexpected(kExitFailed);
    }
    Operand src = remote(args[0]), dst = remote(args[1]);
    if (src.isRemote == dst.isRemote) {
        err << tool << ": exactly one operand must be TARGET_ID:/absolute/path\n" << std::flush;
        return std::unexpected(kExitFailed);
    }
    auto local = platform::absolutePath(src.isRemote ? args[1] : args[0]);
    if (!local) {
        err << tool << ": " << local.error().text() << "\n" << std::flush;
        return std::unexpected(kExitFailed);
    }
    return Operands{src.isRemote ? src : dst, *local, src.isRemote};
}

bool ProgressThrottle::shouldPrint(Clock::time_point now, bool final) {
    if (last_ && !final && now - *last_ < kInterval) return false;
    last_ = now;
    return true;
}

std::optional<int64_t> number(const protocol::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned()) {
        uint64_t u = v->get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(u);
    }
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

}  // namespace corv::localtool
