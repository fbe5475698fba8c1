// `open_archive_file` as the application serves it: the archive layer's
// member opening with the desktop's default-program launcher, which lives
// in the file-system subsystem beside the archive layer.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::app {

// {path, extractAll, password?, opId} -> null.
core::Task<void> handle_open_archive_file(core::Call call);

}  // namespace tx::app
