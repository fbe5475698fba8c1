/*
 * Judges a request and its paths by their text alone, so passing says nothing about whether the
 * named objects exist. The request check goes from the metadata context to the inputs and then to
 * the rules of the kind, and a request with several faults reports the earliest. The path tests
 * build on one another: the part before an archive separator must itself pass the local path test.
 */
#include "operations/queued_operation_rules.h"

#include <algorithm>

#include "json/json.h"
#include "platform/file_name_rule.h"

namespace tx::operations {
namespace {

using records::QueuedFileOperation;
using records::QueuedFileOperationKind;

constexpr std::string_view kArchiveSeparator = "::";
constexpr std::string_view kProviderSeparator = "://";

std::unexpected<Error> refuse(std::string_view text) {
  return fail_text(ErrorKind::Invalid, std::string(text));
}

// POSIX calls end a path at its first NUL, so a longer stored name would open a different, shorter
// one.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Plain comparisons keep the test independent of the locale and defined for negative char values,
// which std::isalnum does not promise.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Result<void> validate_metadata_context(const QueuedFileOperation& request) {
  // Size is tested before kind, so an oversized context on a delete is reported as too large;
  // exactly 1'048'576 bytes still pass.
  if (!request.metadata_context) return {};
  // Measured as the compact text the writer makes of it.
  if (json::to_text(*request.metadata_context).size() > kMaxMetadataContextBytes) {
    return refuse("Metadata operation context is too large");
  }
  const bool copy_or_move = request.kind == QueuedFileOperationKind::Copy ||
                            request.kind == QueuedFileOperationKind::Move;
  if (!request.metadata_context->is_object() || !copy_or_move) {
    return refuse("Invalid metadata operation context");
  }
  return {};
}

bool inputs_are_valid(const QueuedFileOperation& request) {
  // 10'000 sources pass and 10'001 fail; one empty source refuses the whole request.
  if (request.sources.empty() || request.sources.size() > kMaxQueuedSources) return false;
  if (request.profile_id.empty()) return false;
  if (std::ranges::any_of(request.sources,
                          [](const std::string& source) { return source.empty() || holds_nul(source); })) {
    return false;
  }
  return !holds_nul(request.profile_id);
}

}  // namespace

Result<void> validate_queued_operation(const QueuedFileOperation& request) {
  if (auto context = validate_metadata_context(request); !context) return context;
  if (!inputs_are_valid(request)) return refuse("Invalid queued operation inputs");

  if (request.kind == QueuedFileOperationKind::Delete) {
    // permanent_delete is not tested here, as a delete is the one kind that may set it.
    if (request.destination || request.conflict_policy || request.skip_existing ||
        request.copy_as_name) {
      return refuse("Invalid delete operation options");
    }
    return {};
  }
  if (!request.destination || request.destination->empty() || holds_nul(*request.destination) ||
      request.permanent_delete) {
    return refuse("Invalid destination or delete policy");
  }
  if (request.kind == QueuedFileOperationKind::Move && request.conflict_policy) {
    return refuse("Invalid move conflict policy");
  }
  if (request.kind == QueuedFileOperationKind::Pack ||
      request.kind == QueuedFileOperationKind::Unpack) {
    if (request.conflict_policy || request.skip_existing || request.copy_as_name) {
      return refuse("Invalid composite operation options");
    }
    return {};
  }
  // A name fits a copy of one source only, since two sources would share it; a move that carries
  // one is refused below.
  if (!request.copy_as_name) return {};
  // The one POSIX rule for a name: backslashes are ordinary characters here.
  if (request.kind != QueuedFileOperationKind::Copy || request.sources.size() != 1 ||
      !platform::is_valid_file_name(*request.copy_as_name)) {
    return refuse("Invalid copy name");
  }
  return {};
}

bool is_queue_token(std::string_view text) {
  if (text.size() < 8 || text.size() > 128) return false;
  return std::ranges::all_of(text, [](char c) { return is_ascii_alphanumeric(c) || c == '-'; });
}

bool is_local_absolute_path(std::string_view path) {
  return path.starts_with('/') && !path.contains(kArchiveSeparator) &&
         !path.contains(kProviderSeparator);
}

bool is_provider_path(std::string_view path) {
  const std::size_t colon = path.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  // The slash in "/a:b" fails this test, so an absolute path with a colon in it is not taken for a
  // provider path.
  return std::ranges::all_of(path.substr(0, colon),
                             [](char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '_'; });
}

std::optional<std::string_view> local_part(std::string_view path) {
  if (is_local_absolute_path(path)) return path;
  // The first separator counts, so "/a.zip::b.zip::c" gives "/a.zip", the outermost file. The
  // result is a view into the caller's string, which must outlive it.
  const std::size_t archive = path.find(kArchiveSeparator);
  if (archive == std::string_view::npos) return std::nullopt;
  const std::string_view archive_file = path.substr(0, archive);
  if (is_local_absolute_path(archive_file)) return archive_file;
  return std::nullopt;
}

}  // namespace tx::operations
