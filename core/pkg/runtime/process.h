// Process hygiene shared by both programs.
#pragma once

#include "core/pkg/runtime/context.h"

namespace ostrel {

// Ignores SIGPIPE and blocks SIGINT and SIGTERM in the calling thread, so that
// every thread started afterwards inherits the mask. Call first in main().
void PrepareProcessSignals();

// Starts one thread that waits for SIGINT or SIGTERM and cancels ctx when one
// arrives. The returned object joins that thread when destroyed.
class SignalWatcher {
 public:
  explicit SignalWatcher(Context ctx);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace ostrel
