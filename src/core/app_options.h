// How an application is made: where its configuration lives and how many
// threads its runtime starts. Apart from core/app.h so that an executable's
// main, which only fills it in, need not read the runtime's headers.
#pragma once

#include "platform/config_dir.h"

namespace tx::core {

struct AppOptions {
  platform::ConfigDirOptions config_dir;
  unsigned runtime_workers = 0;
  unsigned blocking_threads = 0;
};

}  // namespace tx::core
