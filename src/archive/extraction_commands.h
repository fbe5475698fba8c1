// `extract_archive` as the command table serves it: the whole-archive
// handler with the extraction job.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::archive {

// {archivePath, destination, opId?, password?, fileMask?, preservePaths?,
// overwriteExisting?} -> null.
core::Task<void> handle_extract_archive(core::Call call);

}  // namespace tx::archive
