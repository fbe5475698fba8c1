// Whether this process is still getting anything done, for a wait that must
// tell work that takes long from work that is stuck: a thread that runs or
// waits for its CPU, or waits on a disk (a flush), is working; one that waits
// on a pipe, a FIFO or a lock is not (it may wait forever).
#pragma once

#include <chrono>

namespace tx::platform {

class ProcessActivity {
 public:
  // The first reading is taken now.
  ProcessActivity();
  // Whether, since the last call (or the construction), the process used
  // more CPU time than a sampling loop would, or whether a thread other than
  // the calling one is running, runnable or in a disk wait right now.
  bool active_since_last_look();

 private:
  std::chrono::nanoseconds cpu_time_;
};

}  // namespace tx::platform
