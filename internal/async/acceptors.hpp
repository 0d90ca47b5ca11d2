#pragma once
// Acceptors: serves what an accepting call hands out (a connection's
// incoming streams, say) on tasks of a TaskSet, without a thread hand-over
// per item. The task whose accept returned an item serves it itself, once it
// has made sure that another task waits for the next item; afterwards it
// waits for an item again while fewer than `spare` tasks wait, and ends
// otherwise. An item then costs one wake-up, the accepting task's, where an
// accept loop that starts a task per item costs two: its own and the
// serving task's.
//
// The accept function's failure ends the task that called it: it means the
// source ended (closed, or the token ended), which every waiting task then
// hears of in turn.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "async/taskset.hpp"
#include "async/token.hpp"
#include "errors/error.hpp"

namespace corv::async {

template <class T>
class Acceptors {
  public:
    using AcceptFn = std::function<Result<T>(const Token&)>;
    using ServeFn = std::function<void(T)>;

    static constexpr size_t kSpare = 4;

    // Starts the first accepting task on `tasks`, which must outlive the
    // tasks it runs (a TaskSet joins them when it closes). Fails only when
    // the set has closed. `spare` is at least 2: with one waiting task only,
    // every item would find none left behind it and start a task.
    static Status Start(TaskSet& tasks, AcceptFn accept, ServeFn serve, size_t spare = kSpare) {
        auto state = std::make_shared<State>(tasks, std::move(accept), std::move(serve),
                                             std::max<size_t>(spare, 2));
        return tasks.start([state](const Token& token) { run(state, token); });
    }

  private:
    struct State {
        State(TaskSet& t, AcceptFn a, ServeFn s, size_t sp)
            : tasks(t), accept(std::move(a)), serve(std::move(s)), spare(sp) {}
        TaskSet& tasks;
        const AcceptFn accept;
        const ServeFn serve;
        const size_t spare;
        std::mutex mu;
        size_t waiting = 0;  // tasks in accept
    };

    static void run(const std::shared_ptr<State>& state, const Token& token) {
        for (;;) {
            {
                std::lock_guard lock(state->mu);
                ++state->waiting;
            }
            auto item = state->accept(token);
            size_t left;
            {
                std::lock_guard lock(state->mu);
                left = --state->waiting;
            }
            if (!item) return;
            // Somebody must accept while this task serves. Refused only
            // while the set closes, when nothing more is served.
            if (left == 0 && !state->tasks.start([state](const Token& t) { run(state, t); })) {
                return;
            }
            state->serve(std::move(*item));
            std::lock_guard lock(state->mu);
            if (state->waiting >= state->spare) return;
        }
    }
};

}  // namespace corv::async
