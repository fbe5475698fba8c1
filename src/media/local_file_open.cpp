#include "media/local_file_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/cloud_placeholder.h"

namespace tx::media {

Result<platform::FileHandle> open_local_file_without_recall(std::string_view path) {
  // A path holding NUL names nothing the system could open.
  if (path.find('\0') != std::string_view::npos) return fail_errno(ENOENT);
  const std::string text(path);
  // Non-blocking so that a FIFO without a writer answers at once; the type
  // test below refuses it before anything is read.
  platform::FileHandle handle(::open(text.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!handle.valid()) return fail_errno(errno);
  struct ::stat info {};
  if (::fstat(handle.get(), &info) != 0) return fail_errno(errno);
  if (!S_ISREG(info.st_mode)) return fail_text(ErrorKind::Invalid, std::string(kContentNotAFile));
  const int flags = ::fcntl(handle.get(), F_GETFL);
  if (flags < 0 || ::fcntl(handle.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(errno);
  if (!platform::ensure_cloud_file_available(handle.get())) {
    return fail_text(ErrorKind::Other, std::string(kContentNotLocal));
  }
  return handle;
}

Result<std::string> read_local_file_without_recall(std::string_view path) {
  auto handle = TX_TRY(open_local_file_without_recall(path));
  return platform::read_all(handle.get());
}

}  // namespace tx::media
