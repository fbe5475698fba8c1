// What the queue stores for an entry: the request as accepted with the
// identity of every local object it involves, and the check made when the
// entry is claimed. All of it opens files and runs on the blocking pool,
// outside every registry lock; the enqueue and the claim test the queue
// again under its locks afterwards.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"
#include "operations/prepared_operation_records.h"
#include "records/queue_records.h"

namespace tx::operations {

// Validation, then every path must be local ("Queued local operations
// require absolute local paths", tested before anything is opened), then
// one identity per source and one for the destination.
Result<PreparedLocalOperation> prepare_local_operation(records::QueuedFileOperation request);

// Validation, the owner token ("Invalid provider owner token"), the path
// classes ("Queued provider operations require absolute or provider paths"),
// then the identities of the local parts: a source inside a local archive is
// guarded by its archive file; a provider source contributes nothing.
Result<PreparedProviderOperation> prepare_provider_operation(records::QueuedFileOperation request,
                                                             std::string owner_token);

// The provider preparation, then the guarded outputs; route "composite".
Result<PreparedProviderOperation> prepare_composite_operation(
    records::QueuedFileOperation request, std::string owner_token,
    std::span<const std::string> guarded_outputs);

// Reads the stored value back (a provider form when its "route" is
// "provider" or "composite", else a local form) and checks every identity
// again. The reading error or the check's text on failure; the value itself
// is not copied or rewritten.
Result<void> check_claimed_operation(const json::Value& stored);
// The same for the stored document as compact text (StoredRequest), read
// without building its value tree; a document that does not read back fails
// with the texts the value's reading gives.
Result<void> check_claimed_operation(std::string_view stored_text);

}  // namespace tx::operations
