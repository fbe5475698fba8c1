// What decides whether an archive may be rewritten in place and which stored
// names an edit touches: the formats written here (ZIP only, never encrypted
// ones), the selection of members under a prefix, the members a delete
// removes, and the names a new folder may take.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::archive {

inline constexpr std::string_view kReadOnlyArchive =
    "Cannot modify read-only archive formats (.7z/.rar/SFX). Copy or extract items out instead.";

// ".7z", ".rar", or an ".exe" program that opens as a ZIP archive (by the
// Unicode lower case of the whole path).
bool is_read_only_archive(std::string_view archive_path);

// Only ZIP archives by name (".zip", ".jar", ".war", or a self-extracting
// program) are opened; the first encrypted entry answers true. Texts:
// "Failed to open archive: {}", "Failed to read archive: {}",
// "Failed to inspect archive entry {}: {}".
Result<bool> zip_archive_has_encrypted_entries(std::string_view archive_path);

// Refuses read-only formats and encrypted ZIP archives (the coded
// ARCHIVE_ENCRYPTED_READONLY text); an archive that cannot be examined,
// one that does not exist yet included, passes.
Result<void> ensure_archive_editable(std::string_view archive_path);

// The name (trailing "/" removed) equals the prefix or lies below it; the
// empty prefix takes everything. Bytes, case-sensitive.
bool entry_matches_prefix(std::string_view name, std::string_view prefix);

// A member path as edits compare it: normalised, trailing "/" removed. The
// empty result is the archive's root.
std::string trimmed_member_path(std::string_view member);
// The member path names the archive itself, not one of its members: a move
// or delete of it would take every member at once, so both refuse it.
bool names_archive_root(std::string_view member);

inline constexpr std::string_view kDeleteArchiveRoot =
    "Cannot delete the root of an archive. Delete the archive file instead.";

// The deletion target of a member path: its trimmed form (never the root,
// which a delete refuses first).
inline std::string deletion_target(std::string_view member) { return trimmed_member_path(member); }
// The stored name is the target or lies below it; the empty target (the
// root) takes every name.
bool deletion_target_matches(std::string_view stored_name, std::string_view target);

// A new folder's name follows the rule of every name a user makes: not
// empty, ".", "..", and holding no "/" or NUL; read back with "\" as "/"
// it may hold no "." or ".." component either. "Unsafe archive entry path: {}".
Result<void> check_new_folder_name(std::string_view name);
// The folder entry of `name` made in the member folder `member`: "sub/x/y/".
std::string new_folder_entry_name(std::string_view member, std::string_view name);

}  // namespace tx::archive
