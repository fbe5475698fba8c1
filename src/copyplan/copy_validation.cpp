/*
 * Decides whether a target may be used with the selected sources, and builds the outcomes returned
 * when a copy does not start. The inspection's constructor looks at the sources and keys the
 * folders among them; check then tests a target by path text, and goes on to the links on its way
 * when a source folder could still change the answer. What the link steps learn is kept for later
 * targets, so check changes shared state. Separate functions take a comparable reading of the
 * destination and find the nearest folder of a target.
 */
#include "copyplan/copy_validation.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "fileops/path_keys.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"
#include "platform/os_error.h"

namespace tx::copyplan {
namespace {

using records::FileOperationOutcome;

// A refused start counts as one failed item, whatever the size of the selection, and is not marked
// as the user's cancel.
FileOperationOutcome refusal(std::string message, std::string failed_item) {
  return {.success = false,
          .message = std::move(message),
          .files_processed = 0,
          .files_failed = 1,
          .partial_success = false,
          .failed_items = {std::move(failed_item)},
          .user_cancelled = false};
}

FileOperationOutcome link_failure(const std::string& target, const std::string& inner) {
  return refusal("Copy was not started: destination link could not be verified safely",
                 fmt::format("{}: choose a regular filesystem destination or resolve the link "
                             "first ({})",
                             target, inner));
}

// ENOTDIR means a component on the way is no folder, so nothing can exist below it. Other errors,
// such as EACCES, leave open whether the path exists.
bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

std::string os_text(int error) { return platform::os_error_text(error); }

std::optional<std::string> resolved(const std::string& path, int& error) {
  // Given a null buffer, realpath allocates its answer with malloc, so free must release it.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    error = errno;
    return std::nullopt;
  }
  return std::string(real.get());
}

// What the file system said of a path on the destination's way: 0 and the
// type, or the errno of the failed look.
struct Look {
  int error = 0;
  mode_t mode = 0;
};

Look look_at(const std::string& path) {
  struct stat info {};
  // lstat does not follow a final link, so a link is reported as a link and a dangling one counts
  // as present.
  if (::lstat(path.c_str(), &info) != 0) return {errno, 0};
  return {0, info.st_mode};
}

// Looks and resolutions of the folders above the targets. Every target of
// one selection shares its destination's folders, so each is looked at
// once however many targets pass through it.
class WayMemo {
 public:
  Look look(const std::string& path) {
    // A failed look is kept like a good one, so a folder created later stays absent for this
    // inspection.
    const auto [at, added] = looks_.try_emplace(path);
    if (added) at->second = look_at(path);
    return at->second;
  }
  std::optional<std::string> resolve(const std::string& path, int& error) {
    const auto [at, added] = resolutions_.try_emplace(path);
    if (added) {
      at->second.path = resolved(path, at->second.error);
    }
    error = at->second.error;
    return at->second.path;
  }

 private:
  struct Resolution {
    std::optional<std::string> path;
    int error = 0;
  };
  std::unordered_map<std::string, Look> looks_;
  std::unordered_map<std::string, Resolution> resolutions_;
};

// Steps 4 to 6, which depend on the target alone: the target's nearest
// existing ancestor and whether a link lies on its way. None when no link
// does; else the target with the links on its way resolved, or the refusal
// when that cannot be known.
using TargetThroughLinks = std::optional<std::variant<std::string, FileOperationOutcome>>;

// Climbs from the target to the first path that exists, keeping the missing names, then looks for
// a link from there up. With /d a link to /srv and no new inside it, /d/new/a leaves a and new as
// missing and /d as ancestor; /d resolves to /srv, and the names put back in reverse give
// /srv/new/a.
TargetThroughLinks resolve_target_links(const std::string& target, WayMemo& memo) {
  std::string ancestor = target;
  std::vector<std::string> missing;
  for (bool first = true;; first = false) {
    // The target itself is the one path of its way no other target shares.
    const Look seen = first ? look_at(ancestor) : memo.look(ancestor);
    if (seen.error == 0) break;
    if (!is_absent(seen.error)) {
      return link_failure(target, fmt::format("the destination ancestor could not be inspected: {}",
                                              os_text(seen.error)));
    }
    const auto name = fileops::final_component(ancestor);
    const auto parent = fileops::parent_folder(ancestor);
    if (!name || !parent) {
      return link_failure(target, "the destination has no existing filesystem ancestor");
    }
    missing.push_back(*name);
    ancestor = *parent;
  }
  bool through_link = false;
  // A look judges just the last component, so the folders above need looks of their own. One link
  // is enough to stop, since realpath resolves the whole ancestor.
  for (std::optional<std::string> step = ancestor; step; step = fileops::parent_folder(*step)) {
    const Look seen = *step == target ? look_at(*step) : memo.look(*step);
    if (seen.error != 0) {
      return link_failure(target, fmt::format("the destination ancestor could not be inspected: {}",
                                              os_text(seen.error)));
    }
    if (S_ISLNK(seen.mode)) {
      through_link = true;
      break;
    }
  }
  if (!through_link) return std::nullopt;
  int error = 0;
  auto resolved_target = ancestor == target ? resolved(ancestor, error) : memo.resolve(ancestor, error);
  // A dangling link ends the climb, since lstat finds it, and is refused here when realpath fails.
  if (!resolved_target) {
    return link_failure(target,
                        fmt::format("the destination link could not be resolved: {}", os_text(error)));
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    *resolved_target = fileops::join_path(*resolved_target, *name);
  }
  return std::move(*resolved_target);
}

// A path key as one text, for maps: components joined by NUL, which no
// component holds.
std::string key_text(const fileops::PathKey& key) {
  // The NUL after the last component keeps matches at component borders: a, bc and ab, c give
  // different texts, and a folder's text is a prefix of the texts below it.
  std::string text;
  for (const auto& component : key) {
    text += component;
    text.push_back('\0');
  }
  return text;
}

}  // namespace

bool is_virtual_location_path(std::string_view path) {
  if (path.find("::") != std::string_view::npos) return true;
  std::string lowered(path);
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return lowered.find("://") != std::string::npos;
}

bool is_same_path(std::string_view left, std::string_view right) {
  return fileops::normalize_path_components(left) == fileops::normalize_path_components(right);
}

bool names_same_object(const std::string& source, const std::string& target) {
  struct stat own {};
  struct stat existing {};
  // Final links are not followed: a link to the source is another object, while a hard link to it
  // is the same one. A failed look on either side answers false.
  return ::lstat(source.c_str(), &own) == 0 && ::lstat(target.c_str(), &existing) == 0 &&
         own.st_dev == existing.st_dev && own.st_ino == existing.st_ino;
}

std::optional<FileOperationOutcome> inspect_copy_sources_and_destination(
    std::span<const std::string> sources, const std::string& target) {
  return SelectionInspection(sources).check(target);
}

struct SelectionInspection::Facts {
  // A view, not a copy: the caller's strings must outlive the inspection, since check still reads
  // them.
  std::span<const std::string> sources;
  // The first source that could not be looked at, with the errno.
  std::size_t unreadable = kNone;
  int unreadable_error = 0;
  std::vector<std::size_t> folders;  // indexes of the source folders, in order
  std::unordered_map<std::string, std::size_t> folder_keys;  // key text -> first index
  // Filled the first time a target lies beyond a link.
  bool resolved = false;
  std::size_t first_unresolvable = kNone;
  int unresolvable_error = 0;
  std::unordered_map<std::string, std::size_t> resolved_keys;
  WayMemo way;

  // The largest index value, so std::min drops it whenever a real index takes part.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void resolve_sources() {
    if (std::exchange(resolved, true)) return;
    for (const std::size_t index : folders) {
      int error = 0;
      // Qualified, because the member flag of the same name hides the function here.
      const auto real = copyplan::resolved(sources[index], error);
      if (!real) {
        if (first_unresolvable == kNone) {
          first_unresolvable = index;
          unresolvable_error = error;
        }
        continue;
      }
      if (const auto key = fileops::normalize_path_components(*real)) {
        resolved_keys.try_emplace(key_text(*key), index);
      }
    }
  }
};

namespace {

// The first source whose key is a proper prefix of the path's: the source
// folder the path lies inside.
std::size_t first_containing(const std::unordered_map<std::string, std::size_t>& keys,
                             std::string_view path) {
  std::size_t first = SelectionInspection::Facts::kNone;
  const auto key = fileops::normalize_path_components(path);
  if (!key) return first;
  std::string prefix;
  // Stops one short of the full key, so a path equal to a source folder is not inside it. For
  // components a, b, c the lookups are a, then a with b; if both are sources, the lower index
  // wins, not the deeper folder.
  for (std::size_t length = 1; length < key->size(); ++length) {
    prefix += (*key)[length - 1];
    prefix.push_back('\0');
    if (const auto found = keys.find(prefix); found != keys.end()) first = std::min(first, found->second);
  }
  return first;
}

}  // namespace

SelectionInspection::SelectionInspection(std::span<const std::string> sources)
    : facts_(std::make_unique<Facts>()) {
  facts_->sources = sources;
  for (std::size_t index = 0; index < sources.size(); ++index) {
    struct stat info {};
    if (::lstat(sources[index].c_str(), &info) != 0) {
      // A source that does not exist is passed over without a refusal. For other errors the first
      // source is remembered, and its place in the order decides whether it counts.
      if (!is_absent(errno) && facts_->unreadable == Facts::kNone) {
        facts_->unreadable = index;
        facts_->unreadable_error = errno;
      }
      continue;
    }
    // The look was an lstat, so a selected link to a folder is not treated as a source folder.
    if (!S_ISDIR(info.st_mode)) continue;
    facts_->folders.push_back(index);
    if (const auto key = fileops::normalize_path_components(sources[index])) {
      // A folder selected twice keeps its first index, as the order of refusals needs.
      facts_->folder_keys.try_emplace(key_text(*key), index);
    }
  }
}

SelectionInspection::~SelectionInspection() = default;

std::optional<FileOperationOutcome> SelectionInspection::check(const std::string& target) {
  Facts& facts = *facts_;
  constexpr std::size_t kNone = Facts::kNone;
  const auto unreadable = [&] {
    return link_failure(target, fmt::format("the selected source could not be inspected: {}",
                                            os_text(facts.unreadable_error)));
  };
  // Sources are met in order: the first whose step refuses wins. At one
  // source the test by path comes before those through links.
  const std::size_t inside = first_containing(facts.folder_keys, target);
  const std::size_t settled = std::min(facts.unreadable, inside);
  const auto settled_by_path = [&]() -> std::optional<FileOperationOutcome> {
    if (settled == kNone) return std::nullopt;
    if (settled == inside) return report_inside_source(target, facts.sources[inside]);
    return unreadable();
  };
  // Links matter only for a source folder earlier than the settled one. With a file at 0, a folder
  // at 1 and an unreadable source at 2, settled is 2 and the links are looked at; with the target
  // inside folder 0, settled is 0 and the answer stands.
  if (facts.folders.empty() || facts.folders.front() >= settled) return settled_by_path();
  TargetThroughLinks way = resolve_target_links(target, facts.way);
  if (way) {
    if (auto* refused = std::get_if<FileOperationOutcome>(&*way)) return std::move(*refused);
    facts.resolve_sources();
    const std::size_t beyond_link = first_containing(facts.resolved_keys, std::get<std::string>(*way));
    // With an unreadable source at 4, a folder holding the resolved target at 2 and an
    // unresolvable folder at 1, first is 1 and the failed resolution is reported.
    const std::size_t first = std::min({settled, beyond_link, facts.first_unresolvable});
    if (first == kNone) return std::nullopt;
    // Must stay above the next test: when one source both contains the target by path and cannot
    // be resolved, the path answer wins.
    if (first == inside || first == beyond_link) {
      return report_inside_source(target, facts.sources[first]);
    }
    if (first == facts.first_unresolvable) {
      return link_failure(target, fmt::format("the selected source could not be resolved: {}",
                                              os_text(facts.unresolvable_error)));
    }
    return unreadable();
  }
  return settled_by_path();
}

Result<DestinationState> inspect_copy_destination(const std::string& destination) {
  auto found = fileops::read_source_snapshot(destination);
  if (!found) {
    // Absence is a valid reading, not an error: two absent readings compare equal, and a folder
    // created between them shows as a change.
    if (is_absent(found.error().os_code())) return DestinationState{};
    return fail_text(ErrorKind::Io,
                     fmt::format("Copy was not started: the destination could not be inspected: {}",
                                 found.error().os_text()));
  }
  return DestinationState{.present = true,
                          .size = found->size,
                          .last_write_time = found->last_write_time,
                          .creation_time = found->creation_time,
                          .attributes = found->attributes};
}

std::optional<FolderIdentity> nearest_existing_folder(const std::string& target) {
  for (std::optional<std::string> step = target; step; step = fileops::parent_folder(*step)) {
    struct stat info {};
    if (::stat(step->c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return FolderIdentity{info.st_dev, info.st_ino};
      // Something other than a folder is passed over for its parent: with /d/f a file, the answer
      // is the identity of /d.
      continue;
    }
    // Climbing past an error such as EACCES could name a folder that is not the nearest, so there
    // is no answer.
    if (!is_absent(errno)) return std::nullopt;
  }
  return std::nullopt;
}

FileOperationOutcome report_inside_source(const std::string& target, const std::string& source) {
  return refusal("Copy was not started: destination is inside a selected source folder",
                 fmt::format("{}: choose a destination outside {}", target, source));
}

FileOperationOutcome report_same_item_conflict(const std::string& item) {
  return refusal("Source and destination are the same item",
                 fmt::format("{}: Source and destination are the same item", item));
}

FileOperationOutcome report_non_filesystem_location(const std::string& item) {
  return refusal("Copy was not started: Windows Shell namespace paths are not supported here",
                 fmt::format("{}: Open a filesystem folder or use a dedicated Shell operation.", item));
}

FileOperationOutcome report_invalid_source(const std::string& source) {
  return refusal("Invalid source path", fmt::format("{}: Invalid source path", source));
}

FileOperationOutcome report_skip_existing_unavailable(std::uint64_t special_items) {
  FileOperationOutcome outcome = refusal(
      fmt::format("Copy was not started: Skip existing is not available for {} special item(s)",
                  special_items),
      "Special items require the Windows Shell copy route. Copy without Skip existing or choose "
      "another conflict action.");
  // Replaces the 1 set by refusal: three special items give files_failed 3 beside a single text.
  outcome.files_failed = special_items;
  return outcome;
}

FileOperationOutcome report_not_enough_space() {
  return {.success = false,
          .message = "Copy cancelled because the destination does not have enough free space",
          .user_cancelled = true};
}

FileOperationOutcome make_cancelled_result() {
  return {.success = false, .message = "Operation cancelled by user", .user_cancelled = true};
}

std::string label_for_sources(std::span<const std::string> sources) {
  // Must come first, since front() on an empty span is undefined.
  if (sources.empty()) return "Selected items";
  return fileops::final_component(sources.front()).value_or("Selected items");
}

}  // namespace tx::copyplan
