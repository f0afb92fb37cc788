/*
 * Wrapped callbacks and the gate share one state, which lives on while any callback still holds
 * it.
 */
#include "core/callback_gate.h"

#include <utility>

namespace zorvane {

CallbackGate::CallbackGate() : state_(std::make_shared<State>()) {}

std::function<void()> CallbackGate::Wrap(std::function<void()> fn) {
  return [state = state_, fn = std::move(fn)] {
    {
      MutexLock lock(state->mu);
      if (state->closed) return;
      ++state->running;
    }
    // fn runs without the lock, so wrapped callbacks can overlap; running counts them.
    fn();
    MutexLock lock(state->mu);
    if (--state->running == 0) state->idle.NotifyAll();
  };
}

void CallbackGate::Close() {
  MutexLock lock(state_->mu);
  state_->closed = true;
  state_->idle.Wait(
      state_->mu, [&]() REQUIRES(state_->mu) { return state_->running == 0; });
}

}  // namespace zorvane
