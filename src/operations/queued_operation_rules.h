// The input rules of a queued file operation, checked before anything is
// opened: the request's combinations and bounds, the form of queue ids and
// owner tokens, and the classes of paths an entry may name.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "records/queue_records.h"

namespace tx::operations {

inline constexpr std::size_t kMaxQueuedSources = 10'000;
inline constexpr std::size_t kMaxMetadataContextBytes = 1'048'576;

// The first rule the request breaks, in a fixed order, as its fixed text:
// "Metadata operation context is too large", "Invalid metadata operation
// context", "Invalid queued operation inputs", "Invalid delete operation
// options", "Invalid destination or delete policy", "Invalid move conflict
// policy", "Invalid composite operation options", "Invalid copy name".
Result<void> validate_queued_operation(const records::QueuedFileOperation& request);

// 8 to 128 characters, each an ASCII letter, digit or "-": the form of a
// queue operation id and of a provider owner token.
bool is_queue_token(std::string_view text);

// Begins with "/" and names no place inside an archive ("::") or at a
// provider ("://").
bool is_local_absolute_path(std::string_view path);
// A scheme of at least two ASCII letters, digits, "-" or "_" before the
// first ":" ("DEVICE://phone/a"); a one-letter scheme ("C:foo") is none.
bool is_provider_path(std::string_view path);
// The local object behind a path: the path itself when it is local, the
// archive file of a place inside a local archive, else none.
std::optional<std::string_view> local_part(std::string_view path);

}  // namespace tx::operations
