// Places inside archives. A location is the archive's path, "::" and a member
// path; the member path may pass through archives stored in the archive
// ("a.zip::b.7z::c/d.txt"). These rules split locations, bring member paths
// and stored names into one comparable form, tell an archive's kind by its
// name, and make the coded error texts the interface tells apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::archive {

inline constexpr std::string_view kArchiveSeparator = "::";

struct ArchiveLocation {
  std::string archive;  // as the caller wrote it, never normalised
  std::string member;   // may be empty and may hold further "::"
};

// Split at the first "::"; nothing when the text holds none.
std::optional<ArchiveLocation> split_archive_location(std::string_view text);

enum class ArchiveKind { Zip, SevenZip, Rar };

// By the lower-cased end of the whole path: ".7z", then ".rar", else ZIP
// (tar files and everything else fail in the ZIP reader).
ArchiveKind archive_kind_of(std::string_view archive_path);

// Backslashes become slashes, then one leading slash goes.
std::string normalize_member_path(std::string_view member);

// The folder prefix of a listing: empty for the root, else ending in "/".
std::string archive_listing_prefix(std::string_view member);

// A stored name as text: ill-formed UTF-8 replaced by U+FFFD, backslashes
// turned into slashes.
std::string archive_entry_name(std::string_view stored);

// Unicode lower case of well-formed text, for the case-insensitive passes.
std::string unicode_lower(std::string_view text);

// The extension of a member's last segment: the text after its last dot
// unless that dot begins the segment; "tmp" when there is none.
std::string member_extension(std::string_view member);

// Coded texts: "{code}|{archive path}".
inline constexpr std::string_view kPasswordRequired = "ARCHIVE_PASSWORD_REQUIRED";
inline constexpr std::string_view kInvalidPassword = "ARCHIVE_INVALID_PASSWORD";
inline constexpr std::string_view kEncryptedReadOnly = "ARCHIVE_ENCRYPTED_READONLY";
std::string coded_archive_error(std::string_view code, std::string_view archive_path);

// The failure with a phrase in front of its text ("Failed to open RAR: {}").
Error prefixed_error(std::string_view prefix, const Error& error);
std::string encrypted_read_only_error(std::string_view archive_path);
Error coded_failure(std::string_view code, std::string_view archive_path);

}  // namespace tx::archive
