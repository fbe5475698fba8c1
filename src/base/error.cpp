/*
 * Turns an errno value into an Error, and an Error into the sentence shown for it. Building one
 * sorts the code into a kind for callers to branch on and keeps the code itself. The text is
 * worked out only when asked for, from the facts the error then holds.
 */
#include "base/error.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tx {

ErrorKind error_kind_of_errno(int code) {
  switch (code) {
    case ENOENT: case ENOTDIR:
      return ErrorKind::NotFound;
    case EEXIST: case ENOTEMPTY:
      return ErrorKind::Exists;
    case EACCES: case EPERM: case EROFS:
      return ErrorKind::Denied;
    case ENOSPC: case EDQUOT: case EFBIG:
      return ErrorKind::NoSpace;
    case ETXTBSY:
      return ErrorKind::InUse;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so adding it as a label would not
    // compile.
    case EBUSY: case EAGAIN: case EDEADLK: case ENOLCK:
      return ErrorKind::Busy;
    case ECANCELED:
      return ErrorKind::Cancelled;
    case EINVAL: case ENAMETOOLONG: case ELOOP: case EISDIR: case EILSEQ:
      return ErrorKind::Invalid;
    case E2BIG: case EOVERFLOW: case ENOMEM:
      return ErrorKind::TooLarge;
    case ENOSYS: case EOPNOTSUPP: case EXDEV:
      return ErrorKind::Unsupported;
    default:
      return ErrorKind::Io;
  }
}

// A code of 0 becomes Io and reads as "Input/output error", since text() takes 0 to mean no system
// code.
Error Error::from_errno(int code, std::string path) {
  Error error(error_kind_of_errno(code));
  error.os_code_ = code;
  error.path_ = std::move(path);
  return error;
}

std::string Error::os_text() const {
  return fmt::format("{} (os error {})", std::generic_category().message(os_code_), os_code_);
}

std::string Error::text() const {
  if (!text_.empty()) return text_;
  // Comes before the kind because the system's message is finer: ENOENT gives "No such file or
  // directory (os error 2)", not "Not found".
  if (os_code_ != 0) return os_text();
  switch (kind_) {
    case ErrorKind::NotFound: return "Not found";
    case ErrorKind::Exists: return "Already exists";
    case ErrorKind::Denied: return "Access denied";
    case ErrorKind::NoSpace: return "Not enough space";
    case ErrorKind::InUse: return "In use by another process";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::Invalid: return "Invalid input";
    case ErrorKind::TooLarge: return "Too large";
    case ErrorKind::Unsupported: return "Not supported";
    case ErrorKind::Corrupt: return "Damaged data";
    case ErrorKind::Busy: return "Busy";
    case ErrorKind::Io: return "Input/output error";
    case ErrorKind::Other: break;
  }
  return "Unknown error";
}

}  // namespace tx
