/*
 * Makes a symbolic link in two steps: it is created under a hidden name in the destination folder,
 * then moved to its final name by a call that either replaces or refuses what is there.
 * copy_symbolic_link reads the source's text and passes it on to make_symbolic_link.
 * link_copy_matches compares the stored texts afterwards.
 */
#include "fileops/link_copy.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "fileops/path_parts.h"
#include "platform/file_handle.h"
#include "platform/path_entry.h"

namespace tx::fileops {
namespace {

std::atomic<std::uint64_t> link_counter{0};

// The pid separates processes and the atomic counter separates threads; process 4321 starts with
// ".tx-link-4321-1.tmp".
std::string next_link_name() {
  return fmt::format(".tx-link-{}-{}.tmp", ::getpid(), link_counter.fetch_add(1) + 1);
}

}  // namespace

Result<std::string> read_link_text(const std::string& path) {
  return read_link_text_at(AT_FDCWD, path, path);
}

Result<std::string> read_link_text_at(int folder_fd, const std::string& name, const std::string& path) {
  auto text = platform::read_link_target(folder_fd, name.c_str());
  if (!text) return fail(std::move(text.error()).with_path(path));
  return text;
}

Result<void> copy_symbolic_link(const std::string& source, const std::string& destination,
                                PublishMode mode) {
  return make_symbolic_link(TX_TRY(read_link_text(source)), destination, mode);
}

Result<void> make_symbolic_link(const std::string& text, const std::string& destination,
                                PublishMode mode) {
  const auto [folder, name] = split_folder_and_name(destination);
  // Both names are resolved against this one descriptor, so they stay in the same folder even if
  // its path is renamed meanwhile.
  const platform::FileHandle folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return fail_errno(errno, destination);

  std::string hidden;
  for (;;) {
    hidden = next_link_name();
    if (::symlinkat(text.c_str(), folder_fd.get(), hidden.c_str()) == 0) break;
    // A taken hidden name, such as one left by an earlier process with the same pid, just leads to
    // the next number.
    if (errno != EEXIST) return fail_errno(errno, destination);
  }
  int moved = 0;
  if (mode == PublishMode::ReplaceExisting) {
    // Replaces a file or link in one step; a folder under that name makes the call fail.
    moved = ::renameat(folder_fd.get(), hidden.c_str(), folder_fd.get(), name.c_str());
  } else {
    moved = ::renameat2(folder_fd.get(), hidden.c_str(), folder_fd.get(), name.c_str(),
                        RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // No RENAME_NOREPLACE here: a hard link of the link refuses a taken name too.
      moved = ::linkat(folder_fd.get(), hidden.c_str(), folder_fd.get(), name.c_str(), 0);
      // Saved before unlinkat can overwrite it. The hidden name goes on success too, since linkat
      // adds a second name instead of moving the first.
      const int error = errno;
      ::unlinkat(folder_fd.get(), hidden.c_str(), 0);
      if (moved != 0) return fail_errno(error, destination);
      return {};
    }
  }
  if (moved != 0) {
    const int error = errno;
    ::unlinkat(folder_fd.get(), hidden.c_str(), 0);
    return fail_errno(error, destination);
  }
  return {};
}

Result<bool> link_copy_matches(const std::string& source, const std::string& destination) {
  const std::string expected = TX_TRY(read_link_text(source));
  auto copied = read_link_text(destination);
  if (!copied) {
    // readlink gives EINVAL for something that is not a link, which is a plain mismatch; other
    // errors, a missing destination among them, go to the caller.
    if (copied.error().os_code() == EINVAL) return false;  // not a link
    return fail(std::move(copied.error()));
  }
  return *copied == expected;
}

}  // namespace tx::fileops
