// Commands on file checksums: compute_checksums, verify_checksum,
// save_checksum_manifest. Each reads its arguments, awaits one body on the
// blocking pool and replies. None is a registry operation: they report no
// progress and cannot be stopped, so a long file simply keeps its call open.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::portable_metadata {

core::Task<void> handle_compute_checksums(core::Call call);
core::Task<void> handle_verify_checksum(core::Call call);
core::Task<void> handle_save_checksum_manifest(core::Call call);

}  // namespace tx::portable_metadata
