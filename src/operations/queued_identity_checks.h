// The claim-time half of a queued entry's protection: the identities taken
// when it was queued are taken again and compared, so an entry never runs on
// a path that now names another object or a changed one. Also the guarded
// outputs of a composite entry, recorded at queue time.
//
// Everything here opens files: callers run it on the blocking pool, never
// under a registry lock. Each check runs once and stops at the first failure.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "operations/prepared_operation_records.h"
#include "records/local_object_records.h"

namespace tx::operations {

inline constexpr std::size_t kMaxGuardedOutputs = 10'000;
inline constexpr std::size_t kMaxGuardedPaths = 50'000;

// All eight fields; link targets compare by path components.
bool same_identity(const records::LocalObjectIdentity& recorded,
                   const records::LocalObjectIdentity& now);
// The same object: files arriving in a destination folder change its size,
// time and attributes, which are therefore not compared.
bool same_local_destination(const records::LocalObjectIdentity& recorded,
                            const records::LocalObjectIdentity& now);
// As above without the reparse tag; a destination inside an archive
// (`destination` holds "::") names the archive file, which must not have
// changed at all.
bool same_provider_destination(const records::LocalObjectIdentity& recorded,
                               const records::LocalObjectIdentity& now,
                               std::string_view destination);

// "Invalid queued identity record", "Queued source changed while waiting:
// {path}", "Queued destination changed while waiting: {path}", or the text
// of the inspection.
Result<void> recheck_local_queued_operation(const PreparedLocalOperation& prepared);
// The same for the local sources, the local destination and the guarded
// outputs; "Cannot inspect queued output: {}" when an output's metadata
// cannot be read.
Result<void> recheck_provider_queued_operation(const PreparedProviderOperation& prepared);

// Fills `guardedOutputs` with every output and every folder between an
// output and the destination, each with its identity or none when nothing
// is there. Refusals: "Too many queued output paths to validate", "Missing
// queued destination", "Queued output is outside its destination",
// "Invalid queued output path", "Cannot inspect queued output: {}".
Result<void> collect_guarded_outputs(PreparedProviderOperation& prepared,
                                     std::span<const std::string> outputs);

}  // namespace tx::operations
