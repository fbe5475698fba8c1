/*
 * Tells what a path itself is, without following a link at its end: a directory, a file, or a link
 * along with its target text. Links take a second read for the target, and a failure there fails
 * the whole inspection.
 */
#include "fileops/object_inspection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/path_entry.h"

namespace tx::fileops {

Result<records::InspectedPathObject> inspect_path_object(std::string_view path) {
  // A NUL would end the name the kernel sees early and inspect another item.
  if (path.find('\0') != std::string_view::npos) {
    return platform::fail_os(fmt::format("Cannot inspect {}", path), EINVAL, std::string(path));
  }
  // With a trailing slash lstat would follow a link to its directory, so "link/" would be reported
  // as a plain directory.
  const std::string entry = platform::without_trailing_separators(path);
  struct stat info {};
  if (::lstat(entry.c_str(), &info) != 0) {
    return platform::fail_os(fmt::format("Cannot inspect {}", path), errno, entry);
  }
  // Whatever is neither link nor directory counts as a regular file, sockets and devices included.
  if (!S_ISLNK(info.st_mode)) {
    return records::InspectedPathObject{.kind = S_ISDIR(info.st_mode)
                                                    ? records::LocalObjectKind::RegularDirectory
                                                    : records::LocalObjectKind::RegularFile};
  }
  Result<std::string> target = platform::read_link_target(AT_FDCWD, entry.c_str());
  if (!target) {
    return platform::fail_os(fmt::format("Cannot read link {}", path), target.error().os_code(),
                             entry);
  }
  return records::InspectedPathObject{
      .kind = records::classify_local_object(platform::link_names_directory(entry),
                                             records::kReparseTagSymlink),
      .reparse_tag = records::kReparseTagSymlink,
      .link_target = std::move(*target),
  };
}

}  // namespace tx::fileops
