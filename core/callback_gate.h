#ifndef ZORVANE_CORE_CALLBACK_GATE_H_
#define ZORVANE_CORE_CALLBACK_GATE_H_

#include <functional>
#include <memory>

#include "platform/mutex.h"

namespace zorvane {

// Lets callbacks that another party runs later (a clock's timers) call into
// an object that may be destroyed first. A timer's Stop cannot withdraw a
// callback that has fired and not yet finished; a wrapped callback runs only
// while the gate is open, and Close waits for those that have begun.
class CallbackGate {
 public:
  CallbackGate();
  ~CallbackGate() { Close(); }
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;

  // `fn`, run only if the gate is still open when the result is called.
  // The result may outlive the gate.
  std::function<void()> Wrap(std::function<void()> fn);
  // Drops every later call and waits for the calls that have begun. Never
  // called from inside a wrapped callback.
  void Close();

 private:
  struct State {
    Mutex mu;
    CondVar idle;
    bool closed GUARDED_BY(mu) = false;
    int running GUARDED_BY(mu) = 0;
  };
  const std::shared_ptr<State> state_;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_CALLBACK_GATE_H_
