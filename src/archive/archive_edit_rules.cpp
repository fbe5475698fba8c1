/*
 * Decides whether an archive may be rewritten and which stored names an edit touches.
 * ensure_archive_editable joins the two archive checks, the format by name and the scan for
 * encrypted entries, while the remaining functions work on strings alone. Member paths are
 * normalised and trimmed before they are compared, and a match below a folder must fall on a "/"
 * boundary.
 */
#include "archive/archive_edit_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "archive/archive_location.h"
#include "archive/archive_test.h"
#include "archive/zip_reader.h"

namespace tx::archive {

namespace {

// Compares bytes, so the path must already be lowered and the ending written in lower case.
bool lower_ends_with(const std::string& lowered, std::string_view ending) { return lowered.ends_with(ending); }


// "a/b//" gives "a/b" and "///" gives the empty view. The result points into the given text and
// must not outlive it.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Looks at whole components only: "a..b" passes, while "a/.." yields "a", then ".." from offset 2
// to 4, and answers true. Without a further "/" the end is clamped to the size, so the next start
// lies past it and the loop ends.
bool holds_dot_component(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool is_read_only_archive(std::string_view archive_path) {
  const std::string lowered = unicode_lower(archive_path);
  return lower_ends_with(lowered, ".7z") || lower_ends_with(lowered, ".rar") ||
         is_self_extracting_zip(std::string(archive_path));
}

Result<bool> zip_archive_has_encrypted_entries(std::string_view archive_path) {
  const std::string lowered = unicode_lower(archive_path);
  const bool zip_by_name = lower_ends_with(lowered, ".zip") || lower_ends_with(lowered, ".jar") ||
                           lower_ends_with(lowered, ".war") || is_self_extracting_zip(std::string(archive_path));
  // Other names answer false without being opened, so false does not mean that a .7z or .rar file
  // is unencrypted.
  if (!zip_by_name) return false;
  const ZipArchive archive = TX_TRY(ZipArchive::open(std::string(archive_path)));
  for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
    auto info = archive.entry_info(index);
    if (!info)
      return fail(entry_inspection_failure(index, info.error()));
    // The scan stops here, so a later entry that cannot be inspected no longer matters; one met
    // earlier has already ended it with an error.
    if (info->encryption != 0) return true;
  }
  return false;
}

Result<void> ensure_archive_editable(std::string_view archive_path) {
  // Comes before the scan, which also accepts self-extracting programs; those are therefore
  // refused with the read-only text even when encrypted.
  if (is_read_only_archive(archive_path)) return fail_text(ErrorKind::Unsupported, std::string(kReadOnlyArchive));
  if (auto encrypted = zip_archive_has_encrypted_entries(archive_path); encrypted && *encrypted)
    return fail_text(ErrorKind::Unsupported, encrypted_read_only_error(archive_path));
  return {};
}

bool entry_matches_prefix(std::string_view name, std::string_view prefix) {
  if (prefix.empty() || name == prefix) return true;
  // The size test keeps the index in range. Prefix "sub" takes "sub/a" but not "subway"; a prefix
  // passed as "sub/" would miss "sub/a", so it must come without its trailing slash.
  return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '/';
}

std::string trimmed_member_path(std::string_view member) {
  // The trimmed view is copied into a string within the same expression, before a temporary it
  // points into is gone.
  return std::string(without_trailing_slashes(normalize_member_path(member)));
}

bool names_archive_root(std::string_view member) { return trimmed_member_path(member).empty(); }

bool deletion_target_matches(std::string_view stored_name, std::string_view target) {
  if (target.empty() || stored_name == target) return true;
  // A folder's own entry "sub/" matches target "sub" here, as its slash follows the target
  // directly.
  return stored_name.size() > target.size() && stored_name.starts_with(target) && stored_name[target.size()] == '/';
}

Result<void> check_new_folder_name(std::string_view name) {
  std::string read_back(name);
  // Only the copy is converted, so a backslash alone is no reason to refuse: "a\b" passes, while
  // "a\..\b" reads back as "a/../b" and is refused.
  std::replace(read_back.begin(), read_back.end(), '\\', '/');
  const bool refused = name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
                       name.find('\0') != std::string_view::npos || holds_dot_component(read_back);
  if (refused) return fail_text(ErrorKind::Invalid, fmt::format("Unsafe archive entry path: {}", name));
  return {};
}

std::string new_folder_entry_name(std::string_view member, std::string_view name) {
  std::string entry = normalize_member_path(member);
  // No separator is added at the root, where it would give "/x/" instead of "x/". The closing
  // slash below marks the entry as a folder in a ZIP.
  if (!entry.empty() && entry.back() != '/') entry += '/';
  entry += name;
  if (entry.empty() || entry.back() != '/') entry += '/';
  return entry;
}

}  // namespace tx::archive
