#include "copyplan/copy_validation.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fileops/path_keys.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"
#include "platform/os_error.h"

namespace tx::copyplan {
namespace {

using records::FileOperationOutcome;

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

bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

std::string os_text(int error) { return platform::os_error_text(error); }

std::optional<std::string> resolved(const std::string& path, int& error) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    error = errno;
    return std::nullopt;
  }
  return std::string(real.get());
}

// Steps 4 to 7 for one source folder: the target after the links on its way
// are resolved, compared with the source resolved.
std::optional<FileOperationOutcome> check_through_links(const std::string& source,
                                                        const std::string& target) {
  std::string ancestor = target;
  std::vector<std::string> missing;
  struct stat info {};
  for (;;) {
    if (::lstat(ancestor.c_str(), &info) == 0) break;
    const int error = errno;
    if (!is_absent(error)) {
      return link_failure(target, fmt::format("the destination ancestor could not be inspected: {}",
                                              os_text(error)));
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
  for (std::optional<std::string> step = ancestor; step; step = fileops::parent_folder(*step)) {
    if (::lstat(step->c_str(), &info) != 0) {
      return link_failure(target, fmt::format("the destination ancestor could not be inspected: {}",
                                              os_text(errno)));
    }
    if (S_ISLNK(info.st_mode)) {
      through_link = true;
      break;
    }
  }
  if (!through_link) return std::nullopt;
  int error = 0;
  auto resolved_target = resolved(ancestor, error);
  if (!resolved_target) {
    return link_failure(target,
                        fmt::format("the destination link could not be resolved: {}", os_text(error)));
  }
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    *resolved_target = fileops::join_path(*resolved_target, *name);
  }
  const auto resolved_source = resolved(source, error);
  if (!resolved_source) {
    return link_failure(target, fmt::format("the selected source could not be resolved: {}",
                                            os_text(error)));
  }
  if (fileops::is_path_inside(*resolved_source, *resolved_target)) return report_inside_source(target, source);
  return std::nullopt;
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
  return ::lstat(source.c_str(), &own) == 0 && ::lstat(target.c_str(), &existing) == 0 &&
         own.st_dev == existing.st_dev && own.st_ino == existing.st_ino;
}

std::optional<FileOperationOutcome> inspect_copy_sources_and_destination(
    std::span<const std::string> sources, const std::string& target) {
  for (const std::string& source : sources) {
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) {
      if (is_absent(errno)) continue;
      return link_failure(target, fmt::format("the selected source could not be inspected: {}",
                                              os_text(errno)));
    }
    if (!S_ISDIR(info.st_mode)) continue;
    if (fileops::is_path_inside(source, target)) return report_inside_source(target, source);
    if (auto refused = check_through_links(source, target)) return refused;
  }
  return std::nullopt;
}

Result<DestinationState> inspect_copy_destination(const std::string& destination) {
  auto found = fileops::read_source_snapshot(destination);
  if (!found) {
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
      continue;
    }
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
  if (sources.empty()) return "Selected items";
  return fileops::final_component(sources.front()).value_or("Selected items");
}

}  // namespace tx::copyplan
