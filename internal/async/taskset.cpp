#include "async/taskset.hpp"

namespace corv::async {

TaskSet::TaskSet(const Token& parent, std::chrono::milliseconds linger)
    : cancel_(parent), linger_(linger) {}

TaskSet::~TaskSet() {
    close();
}

Status TaskSet::start(Fn fn) {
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
            ++running_;
            if (waiting_ > pending_.size()) {
                pending_.push_back(std::move(fn));
                work_.notify_one();
            } else {
                uint64_t id = nextId_++;
                threads_.emplace(
                    id, std::thread([this, id, fn = std::move(fn), token = token()] mutable {
                        serve(id, std::move(fn), std::move(token));
                    }));
            }
        }
    }
    for (auto& t : ended)
        t.join();
    return result;
}

void TaskSet::serve(uint64_t id, Fn fn, Token token) {
    std::unique_lock lock(mu_, std::defer_lock);
    for (;;) {
        fn(token);
        // What the task captured goes before it counts as ended, so an idle
        // set holds none of it.
        fn = nullptr;
        lock.lock();
        --running_;
        idle_.notify_all();
        if (!dismissing() && waiting_ < kMaxWaiting) {
            ++waiting_;
            work_.wait_for(lock, linger_, [&] { return !pending_.empty() || dismissing(); });
            --waiting_;
            idle_.notify_all();
            // A task handed over is always run, even when the set is closing
            // meanwhile: it was counted as started.
            if (!pending_.empty()) {
                fn = std::move(pending_.front());
                pending_.pop_front();
                lock.unlock();
                continue;
            }
        }
        finished_.push_back(id);
        return;
    }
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
        std::unique_lock lock(mu_);
        ++ending_;
        work_.notify_all();
        // The waiting threads end at once, unless a task is handed to one.
        idle_.wait(lock, [&] { return waiting_ == 0; });
        --ending_;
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
    {
        std::lock_guard lock(mu_);
        ++ending_;
        work_.notify_all();
    }
    for (;;) {
        std::thread t;
        {
            std::lock_guard lock(mu_);
            if (threads_.empty()) {
                finished_.clear();
                --ending_;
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
        work_.notify_all();
    }
    cancel_.cancel();
    join();
}

}  // namespace corv::async
