#include "controller/errors.hpp"

namespace corv::controller {

Error sessionFull(SessionFullError e) {
    std::string names;
    for (const auto& c : e.Controllers) {
        if (!names.empty()) names += ", ";
        names += c.Nickname.empty() ? c.ID : c.Nickname;
    }
    std::string text = "all " + std::to_string(e.Limit) + " controller seats are taken (" +
                       std::to_string(e.Current) + " in use: " + names + ")";
    return Error::with(kSessionFull, std::move(e), std::move(text));
}

Error kicked(std::string reason) {
    std::string text = "kicked by the Relay: " + reason;
    return Error::with(kKicked, KickedError{std::move(reason)}, std::move(text));
}

Error exited(int64_t code) {
    return Error::with(kExited, ExitError{code},
                       "remote session exited with status " + std::to_string(code));
}

Error refused(std::string reason) {
    std::string text = "the Agent refused this terminal: " + reason;
    return Error::with(kRefused, RefusedError{std::move(reason)}, std::move(text));
}

}  // namespace corv::controller
