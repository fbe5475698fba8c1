// Whether this process is still getting anything done, for a wait that must
// tell work that takes long from work that is stuck: a thread that runs or
// waits for its CPU is working; one that waits on a pipe, a FIFO, a lock or
// the disk is not (a read from a mount that answers no more waits forever).
#pragma once

#include <chrono>

namespace tx::platform {

class ProcessActivity {
 public:
  // The first reading is taken now.
  ProcessActivity();
  // Whether, since the last call (or the construction), the process used
  // more CPU time than a sampling loop would, or whether a thread other than
  // the calling one is running or runnable right now.
  bool active_since_last_look();

 private:
  std::chrono::nanoseconds cpu_time_;
};

}  // namespace tx::platform
