#pragma once
// What the test peer's recorders share: waiting until the record of one
// request id, kept in a map under a lock, reaches the state a test needs.

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::testpeer {

// `changed` is notified under `mu` whenever `records` changes.
template <class Record>
Result<Record> waitForRecord(std::mutex& mu, std::condition_variable& changed,
                             const std::map<std::string, Record>& records, const std::string& id,
                             const std::function<bool(const Record&)>& ready,
                             const async::Token& token) {
    auto reg = token.onCancel([&] {
        std::lock_guard lock(mu);
        changed.notify_all();
    });
    std::unique_lock lock(mu);
    for (;;) {
        auto it = records.find(id);
        if (it != records.end() && ready(it->second)) return it->second;
        if (token.done()) return fail(async::tokenError(token));
        changed.wait(lock);
    }
}

}  // namespace corv::testpeer
