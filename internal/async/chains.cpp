#include "async/chains.hpp"

namespace corv::async {

bool Chains::enqueue(const std::string& key, std::function<void()> work) {
    auto next = std::make_shared<Event>();
    std::shared_ptr<Event> previous;
    {
        std::lock_guard lock(mu_);
        auto& last = last_[key];
        previous = std::move(last);
        last = next;
    }
    auto done = [this, key, next] {
        next->set();
        std::lock_guard lock(mu_);
        if (auto it = last_.find(key); it != last_.end() && it->second == next) last_.erase(it);
    };
    auto started = tasks_.start([previous, work = std::move(work), done](const Token& t) {
        // The previous piece of this key always ends; closing ends the wait
        // early.
        if (previous) previous->wait(t);
        work();
        done();
    });
    if (!started) done();
    return started.has_value();
}

bool Chains::busy(const std::string& key) const {
    std::lock_guard lock(mu_);
    return last_.contains(key);
}

}  // namespace corv::async
