#pragma once
// Waits for the first of several sources: channels to receive from, events to
// be set, tokens to end. Exactly one case runs per call.
//
//   async::Select sel;
//   sel.receive(outputs, [&](Result<Chunk> r) { ... });
//   sel.event(done, [&] { ... });
//   auto which = sel.wait(token);  // index of the case that ran, or the token's error

#include <functional>
#include <vector>

#include "async/channel.hpp"
#include "async/event.hpp"
#include "async/token.hpp"

namespace corv::async {

class Select {
  public:
    // Ready when a value is queued or the channel is closed and drained (then
    // the handler gets kChannelClosed).
    template <class T>
    Select& receive(Channel<T>& ch, std::function<void(Result<T>)> handler) {
        cases_.push_back(Case{[&ch, handler] {
                                  if (auto v = ch.tryReceive()) {
                                      handler(std::move(*v));
                                      return true;
                                  }
                                  if (ch.finished()) {
                                      handler(fail(kChannelClosed));
                                      return true;
                                  }
                                  return false;
                              },
                              [&ch](Waker* w) { ch.subscribe(w); },
                              [&ch](Waker* w) { ch.unsubscribe(w); }});
        return *this;
    }

    Select& event(Event& ev, std::function<void()> handler);
    Select& token(const Token& t, std::function<void()> handler);

    // Runs the first ready case (in the order added) and returns its index; if
    // none becomes ready before `token` ends, returns the token's error.
    Result<size_t> wait(const Token& token);

  private:
    struct Case {
        std::function<bool()> tryRun;
        std::function<void(Waker*)> subscribe;
        std::function<void(Waker*)> unsubscribe;
    };
    std::vector<Case> cases_;
    std::vector<OnCancel> tokenRegs_;
};

}  // namespace corv::async
