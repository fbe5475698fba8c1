// "DEVICE://" paths: the device's parsing name and then the full parsing
// name of each folder on the way down, every one base64url-coded (no
// padding) so it can stand between slashes. Here a parsing name is a GIO URI:
// the device's mount root ("mtp://…/", "gphoto2://…/", "afc://…/") and each
// item's own full URI, so a segment grows with depth as the names do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/file_operation_records.h"

namespace tx::remote {

inline constexpr std::string_view kDevicePathPrefix = "DEVICE://";

// The routing test: the upper-cased path begins "DEVICE://" (the
// characters that can upper-case into the prefix are compared as such).
bool is_device_path(std::string_view path);

std::string encode_device_segment(std::string_view parsing_name);

// Every leading exact "DEVICE://" removed, split at "/", empty pieces
// dropped; the pieces stay coded.
std::vector<std::string> split_device_path(std::string_view path);

// Strict base64url without padding, then strict UTF-8: "Invalid device
// segment: {}" or "Invalid UTF-8 in device segment: {}".
Result<std::string> decode_device_segment(std::string_view segment);

// The decoded last segment; "Invalid DEVICE path" without any segment.
Result<std::string> decode_device_path_leaf(std::string_view path);

// "DEVICE://" + the segments joined by "/" + "/".
std::string join_device_folder_path(const std::vector<std::string>& segments, std::size_t count);

// What a transfer's "op-progress" names: the last component of the decoded
// last segment, or the path as sent when that gives nothing (a local path).
std::string device_progress_name(std::string_view source);

// "phone", "camera" or "portable" by the words the lower-cased label holds.
std::string device_type_of_label(std::string_view label);

// ".ext" from a candidate extension: white space trimmed, one leading "."
// removed, 1 to 16 ASCII letters, digits, "-" or "_"; none otherwise.
std::optional<std::string> normalize_device_extension(std::string_view candidate);

// The listed name of a file: the display name, with the extension (from the
// item's own name, else its parsing name) added when it does not end so.
std::string device_listing_name(std::string_view display_name, std::string_view parsing_name,
                                std::string_view item_name, bool is_dir);

// The shell failure description of an error: Error { code: HRESULT(0x…),
// message: "…" } with the nearest code to the error's kind and its text.
std::string describe_device_failure(const Error& error);
std::uint32_t device_failure_code(const Error& error);
// "{phrase}: {description}", keeping the cause's kind.
std::unexpected<Error> fail_with_device_cause(std::string_view phrase, const Error& cause);

// The outcome of a transfer whose device went away (or whose worker ended
// with an error text, which is written to standard error only).
records::FileOperationOutcome device_unavailable_outcome(std::uint64_t failed_count,
                                                         std::string_view error_text);

}  // namespace tx::remote
