#pragma once
// TaskSet: the threads of one owner. Each task runs on a thread of the set,
// one task at a time, and receives the set's token. A thread whose task has
// ended waits a moment for the next task before it ends: an owner that
// starts a task per stream or per request is spared a thread's creation and
// end for each (a few dozen microseconds, in the path of every request). The
// set joins the threads that ended as new tasks start (so a long-lived owner
// does not gather one ended thread per connection or stream), cancels its
// token on request, and joins every thread when it closes. No thread is ever
// detached: closing returns once every task has returned, so its wait is
// bounded by the tasks honouring the token.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    // A thread whose task has ended waits this long for another, and at
    // most kMaxWaiting wait at once; the others end.
    static constexpr std::chrono::milliseconds kLinger{250};
    static constexpr size_t kMaxWaiting = 4;

    // The set's token ends when cancel() or close() is called or `parent`
    // ends. `linger` replaces kLinger.
    explicit TaskSet(const Token& parent = Token(), std::chrono::milliseconds linger = kLinger);
    // Closes the set: cancels the token and joins every task.
    ~TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Runs fn(token()) on a waiting thread of the set, or else a new one,
    // after joining the threads that have ended. Refused with
    // kTaskSetClosed once close() has begun; fn is then dropped without
    // running.
    Status start(std::function<void(const Token&)> fn);
    // start() for a task that has no use for the token.
    Status go(std::function<void()> fn);

    // Joins the threads of the tasks that have ended, those waiting for a
    // next task included.
    void reap();
    // Tasks whose function has not returned yet.
    size_t running() const;
    // Threads the set holds: running a task, waiting for one, or ended and
    // not joined yet.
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
    using Fn = std::function<void(const Token&)>;
    // A thread's life: its first task, then those handed to it while it waits.
    void serve(uint64_t id, Fn fn, Token token);
    // Under mu_: whether a thread whose task ended ends rather than waits.
    bool dismissing() const { return closed_ || ending_ > 0; }
    std::vector<std::thread> takeFinished();

    CancelSource cancel_;
    const std::chrono::milliseconds linger_;
    mutable std::mutex mu_;
    mutable std::condition_variable idle_;  // running_ or waiting_ went down
    std::condition_variable work_;          // pending_ grew, or waiting threads must end
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> finished_;  // threads that ended and are not joined yet
    std::deque<Fn> pending_;          // started tasks not yet taken by a waiting thread
    uint64_t nextId_ = 0;
    size_t running_ = 0;  // started tasks that have not returned, pending ones included
    size_t waiting_ = 0;  // threads waiting for a task
    size_t ending_ = 0;   // reap() or join() calls under way: no thread waits meanwhile
    bool closed_ = false;
};

}  // namespace corv::async
