// The journal commands: read the arguments, resolve the journal in the
// configuration folder, run the body on the blocking pool, reply. None checks
// the calling window or asks for admission.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::portable_metadata {

// { operationId, requests: [JournalRequest] } -> null
core::Task<void> handle_prepare_metadata_operation(core::Call call);
// { operationId, outcome: FileOutcome } -> null
core::Task<void> handle_record_metadata_file_outcome(core::Call call);
// { operationId, rootPath } -> the root's backup path
core::Task<void> handle_snapshot_metadata_root(core::Call call);
// { operationId, index } -> null
core::Task<void> handle_retire_omitted_metadata(core::Call call);
// {} -> [MetadataRecoveryEntry], newest first
core::Task<void> handle_list_metadata_recovery(core::Call call);

}  // namespace tx::portable_metadata
