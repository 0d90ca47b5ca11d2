#include "async/taskset.hpp"

namespace corv::async {

TaskSet::TaskSet(const Token& parent) : cancel_(parent) {}

TaskSet::~TaskSet() {
    close();
}

Status TaskSet::start(std::function<void(const Token&)> fn) {
    // Ended threads are joined outside the lock: a join may wait for the
    // last instructions of a thread that still has to take the lock.
    std::vector<std::thread> ended;
    Status result;
    {
        std::lock_guard lock(mu_);
        ended = takeFinished();
        if (closed_) {
            result = fail(kTaskSetClosed);
        } else {
            uint64_t id = nextId_++;
            ++running_;
            threads_.emplace(id,
                             std::thread([this, id, fn = std::move(fn), token = token()] mutable {
                                 fn(token);
                                 // What the task captured goes before it counts as
                                 // ended, so an idle set holds none of it.
                                 fn = nullptr;
                                 std::lock_guard done(mu_);
                                 --running_;
                                 finished_.push_back(id);
                                 idle_.notify_all();
                             }));
        }
    }
    for (auto& t : ended)
        t.join();
    return result;
}

Status TaskSet::go(std::function<void()> fn) {
    return start([fn = std::move(fn)](const Token&) { fn(); });
}

std::vector<std::thread> TaskSet::takeFinished() {
    std::vector<std::thread> out;
    for (uint64_t id : finished_) {
        if (auto node = threads_.extract(id)) out.push_back(std::move(node.mapped()));
    }
    finished_.clear();
    return out;
}

void TaskSet::reap() {
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mu_);
        ended = takeFinished();
    }
    for (auto& t : ended)
        t.join();
}

size_t TaskSet::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

size_t TaskSet::threads() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

bool TaskSet::waitIdle(const Token& token) const {
    auto reg = token.onCancel([this] {
        std::lock_guard lock(mu_);
        idle_.notify_all();
    });
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0 || token.done(); });
    return running_ == 0;
}

void TaskSet::join() {
    for (;;) {
        std::thread t;
        {
            std::lock_guard lock(mu_);
            if (threads_.empty()) {
                finished_.clear();
                return;
            }
            t = std::move(threads_.extract(threads_.begin()).mapped());
        }
        t.join();
    }
}

void TaskSet::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cancel_.cancel();
    join();
}

}  // namespace corv::async
