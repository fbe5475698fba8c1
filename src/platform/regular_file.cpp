/*
 * The path is opened first and judged afterwards by fstat on the open handle, so the type checked
 * is that of the very object the caller reads, even if the name is replaced meanwhile.
 */
#include "platform/regular_file.h"

#include <fcntl.h>

#include <cerrno>

namespace tx::platform {

Error not_a_regular_file(const std::filesystem::path& path) {
  return Error::with_text(ErrorKind::Invalid, std::string(kNotARegularFile)).with_path(path.string());
}

Result<RegularFile> open_regular_file_for_reading(const std::filesystem::path& path, FinalLink final_link) {
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0);
  RegularFile opened{FileHandle(::open(path.c_str(), flags)), {}};
  if (!opened.handle.valid()) return fail_errno(errno, path.string());
  if (::fstat(opened.handle.get(), &opened.info) != 0) return fail_errno(errno, path.string());
  // Opening a folder read-only succeeds, so no errno exists here and EISDIR is supplied by hand.
  if (S_ISDIR(opened.info.st_mode)) return fail_errno(EISDIR, path.string());
  if (!S_ISREG(opened.info.st_mode)) return fail(not_a_regular_file(path));
  // Some FUSE file systems pass the flag on and answer EAGAIN to a read.
  if (::fcntl(opened.handle.get(), F_SETFL, 0) != 0) return fail_errno(errno, path.string());
  return opened;
}

}  // namespace tx::platform
