/*
 * Translates folder change notifications into events for the shell. handle_watch_event is the way
 * in: it drops lost-event notices, applies the artwork filter, announces the old names of renamed
 * artwork and passes the change on to be mapped to one event kind and sent path by path. Nothing
 * is remembered between calls. Size, time and attributes are read from disk while the event is
 * built, so they describe the file at that moment and not at the time of the change.
 */
#include "fs/watch_events.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <ctime>
#include <limits>
#include <vector>

#include "fs/folder_artwork.h"
#include "fs/directory_listing.h"
#include "json/utf8.h"
#include "platform/file_attributes.h"
#include "platform/lowercase_text.h"
#include "shell/shell.h"

namespace tx::fs {
namespace {

using platform::ChangeKind;
using platform::FolderChange;
using platform::ModifiedKind;
using platform::NameChangeMode;

// The path's components; empty ones ("//", a trailing "/") and "." add none.
std::vector<std::string_view> components_of(std::string_view path) {
  // The parts are views into `path` and must not outlive it. "/a//b/./" gives "a" and "b"; ".." is
  // kept as a part and not resolved.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

// How many components the path has below the root; none when it does not
// lie under the root. An absolute path never lies under a relative root.
std::optional<std::size_t> depth_below(std::string_view root, std::string_view path) {
  if (root.starts_with('/') != path.starts_with('/')) return std::nullopt;
  const auto root_parts = components_of(root);
  const auto path_parts = components_of(path);
  if (path_parts.size() < root_parts.size()) return std::nullopt;
  // Whole components are compared, so "/home/ab" does not count as lying under "/home/a", as it
  // would with a plain text prefix.
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return std::nullopt;
  }
  // The root itself is 0 and its direct children are 1; "/m/x/cover.jpg" under "/m" is 2.
  return path_parts.size() - root_parts.size();
}

std::string_view final_name_of(std::string_view path) {
  const auto parts = components_of(path);
  if (parts.empty() || parts.back() == "..") return {};
  return parts.back();
}

std::string lossy_text(std::string_view bytes) {
  std::string text;
  append_lossy_utf8(text, bytes);
  return text;
}

// Folds only A to Z; other bytes, including those of multi-byte characters, must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool passes_artwork_filter(const WatchEventContext& context, const FolderChange& change) {
  for (const auto& path : change.paths) {
    const auto depth = depth_below(context.root, path);
    // Changes to the root and its direct children always pass; deeper ones must be artwork
    // candidates. One passing path is enough to let the whole change through, with all its paths.
    if (depth && (*depth < 2 || is_folder_artwork_candidate(context.root, path))) return true;
  }
  return false;
}

}  // namespace

// Expects a name already in lower case, which emit_file_system_changes provides; "Thumbs.db" as it
// stands would not match.
bool is_ignored_change_name(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kSuffixes{".tmp", ".bak", ".old"};
  static constexpr std::array<std::string_view, 3> kNames{"thumbs.db", "desktop.ini", ".ds_store"};
  if (name.starts_with("~$")) return true;
  for (const auto suffix : kSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  for (const auto ignored : kNames) {
    if (name == ignored) return true;
  }
  return false;
}

bool is_folder_artwork_candidate(std::string_view root, std::string_view path) {
  // An artwork candidate lies directly inside a child folder of the root. A path outside the root
  // has no depth and so fails this test too.
  if (depth_below(root, path) != 2) return false;
  const std::string_view name = final_name_of(path);
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".jpg" is no picture.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  for (const auto image : kArtworkImageExtensions) {
    if (ascii_equal_ignoring_case(extension, image)) return true;
  }
  return false;
}

std::string format_modified_seconds(std::int64_t unix_seconds) {
  // Matters where time_t is narrower than 64 bits: the cast below would otherwise turn the value
  // into a different date.
  if (unix_seconds < std::numeric_limits<std::time_t>::min() ||
      unix_seconds > std::numeric_limits<std::time_t>::max()) {
    return {};
  }
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return {};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. The long long
  // constant keeps very distant years from overflowing int.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", 1900LL + local.tm_year, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::optional<FileChangeKind> change_event_kind(const FolderChange& change) {
  switch (change.kind) {
    case ChangeKind::Created:
      return FileChangeKind::Create;
    case ChangeKind::Removed:
      return FileChangeKind::Delete;
    case ChangeKind::Modified:
      if (change.modified != ModifiedKind::Name) return FileChangeKind::Modify;
      switch (change.name_mode) {
        case NameChangeMode::NewName:
        case NameChangeMode::BothNames:
          return FileChangeKind::Rename;
        // An old name on its own makes no event here; handle_watch_event announces it separately,
        // for artwork in recursive watches.
        case NameChangeMode::OldName:
          return std::nullopt;
        case NameChangeMode::Unspecified:
        case NameChangeMode::Other:
          return FileChangeKind::Modify;
      }
      return std::nullopt;
    case ChangeKind::Access:
    case ChangeKind::Unspecified:
    case ChangeKind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

FileChangeEvent describe_changed_path(FileChangeKind kind, const FolderChange& change, std::size_t index) {
  const std::string& path = change.paths[index];
  FileChangeEvent event;
  event.kind = kind;
  event.path = lossy_text(path);
  // A rename that carries both names has the new one second. The caller passes each index in turn,
  // so in the second event `path` and `new_path` are the same.
  if (kind == FileChangeKind::Rename && change.paths.size() > 1) event.new_path = lossy_text(change.paths[1]);
  // One read, links followed, serves both the folder test and the metadata.
  struct stat info {};
  // A path that is already gone, as is usual after a delete, still gets its event, with the kind
  // and names only.
  if (::stat(path.c_str(), &info) != 0) return event;
  event.is_dir = S_ISDIR(info.st_mode);
  // Something may exist again at a deleted path; its size and time would not belong to what was
  // deleted.
  if (kind == FileChangeKind::Delete) return event;
  event.size = static_cast<std::uint64_t>(info.st_size);
  event.modified = format_modified_seconds(info.st_mtim.tv_sec);
  constexpr std::uint32_t kShown = platform::kAttributeReadonly | platform::kAttributeHidden |
                                   platform::kAttributeSystem | platform::kAttributeArchive;
  event.attributes = format_attribute_letters(posix_attribute_bits(info.st_mode, final_name_of(path)) & kShown);
  return event;
}

void emit_file_system_changes(shell::Shell& shell, const FolderChange& change) {
  const auto kind = change_event_kind(change);
  if (!kind) return;
  for (std::size_t i = 0; i < change.paths.size(); ++i) {
    const std::string_view name = final_name_of(change.paths[i]);
    // Each path is judged by its own name: renaming "a.tmp" to "a.txt" skips the event for the
    // first and still sends the second. Validity is tested first so that only valid text is
    // lowercased; other names are not filtered.
    if (json::is_valid_utf8(name) && is_ignored_change_name(platform::lowercase_text(name))) continue;
    shell.emit(kFileSystemChangeEvent, describe_changed_path(*kind, change, i), std::nullopt);
  }
}

void handle_watch_event(const WatchEventContext& context, const platform::WatchNotification& notification) {
  // Lost events cannot be named; the panel keeps its watch and learns of
  // later changes as usual.
  if (!notification) return;
  const FolderChange& change = *notification;
  if (context.artwork_only && !passes_artwork_filter(context, change)) return;
  // change_event_kind gives nothing for an old name, so this is the only event such a change
  // produces. It tells the panel which artwork file lost its name.
  if (context.recursive && change.kind == ChangeKind::Modified && change.modified == ModifiedKind::Name &&
      change.name_mode == NameChangeMode::OldName) {
    for (const auto& path : change.paths) {
      if (is_folder_artwork_candidate(context.root, path)) {
        context.shell->emit(kFolderArtworkRenameFromEvent, lossy_text(path), std::nullopt);
      }
    }
  }
  emit_file_system_changes(*context.shell, change);
}

}  // namespace tx::fs
