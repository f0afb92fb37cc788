#ifndef ZORVANE_CORE_PIPE_SERVICE_H_
#define ZORVANE_CORE_PIPE_SERVICE_H_

#include "platform/error.h"

namespace zorvane {

// What the supervisor needs of the pipe server.
class PipeService {
 public:
  virtual ~PipeService() = default;
  // Claims the pipe without serving it yet, so that a start can make sure it
  // is the only Core before it changes anything; the listener's error
  // unchanged. Start serves on the claimed pipe.
  virtual Error Claim() = 0;
  // Claims the pipe, unless Claim did, and starts serving; the listener's
  // error unchanged. May be called again after Stop to serve again.
  virtual Error Start() = 0;
  // Closes the pipe; a second call does nothing.
  virtual void Stop() = 0;
  // Whether the Command's PING arrived less than 15 seconds ago.
  virtual bool IsHealthy() = 0;
};

}  // namespace zorvane

#endif  // ZORVANE_CORE_PIPE_SERVICE_H_
