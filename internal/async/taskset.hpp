#pragma once
// TaskSet: the threads of one owner. Each task runs on a thread of its own
// and receives the set's token; the set joins the threads of ended tasks as
// new ones start (so a long-lived owner does not gather one ended thread per
// connection or stream), cancels its token on request, and joins every
// thread when it closes. No thread is ever detached: closing returns once
// every task has returned, so its wait is bounded by the tasks honouring the
// token.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::async {

// A task was offered to a set that has closed.
inline const Kind kTaskSetClosed{"task set closed"};

class TaskSet {
  public:
    // The set's token ends when cancel() or close() is called or `parent` ends.
    explicit TaskSet(const Token& parent = Token());
    // Closes the set: cancels the token and joins every task.
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Runs fn(token()) on a new thread, after joining the tasks that have
    // ended. Refused with kTaskSetClosed once close() has begun; fn is then
    // dropped without running.
    Status start(std::function<void(const Token&)> fn);
    // start() for a task that has no use for the token.
    Status go(std::function<void()> fn);

    // Joins the threads of the tasks that have ended.
    void reap();
    // Tasks whose function has not returned yet.
    size_t running() const;
    // Threads the set holds: running, or ended and not joined yet.
    size_t threads() const;

    Token token() const { return cancel_.token(); }
    // Ends the token; the tasks return when they notice.
    void cancel() { cancel_.cancel(); }
    // Waits until no task is running, or `token` ends (false then).
    bool waitIdle(const Token& token) const;
    // Waits for every task, those started meanwhile included, and joins
    // them; the token is left as it is. Must not be called from a task of
    // this set, which would wait for itself.
    void join();
    // Refuses new tasks, cancels the token and joins every task. Later calls
    // return at once; the same rule as for join() applies.
    void close();

  private:
    std::vector<std::thread> takeFinished();

    CancelSource cancel_;
    mutable std::mutex mu_;
    mutable std::condition_variable idle_;
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> finished_;  // ended tasks whose thread is not joined yet
    uint64_t nextId_ = 0;
    size_t running_ = 0;
    bool closed_ = false;
};

}  // namespace corv::async
