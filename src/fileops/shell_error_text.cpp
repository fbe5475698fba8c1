/*
 * Turns failure codes, errno values and Error objects into the short text a failed item shows. An
 * errno is first mapped to a row of the code table, so both kinds of failure share one set of
 * sentences; without a row it gets the system's text.
 */
#include "fileops/shell_error_text.h"

#include <fmt/format.h>

#include <cerrno>

#include "platform/os_error.h"

namespace tx::fileops {

std::string describe_shell_error_code(std::uint32_t code) {
  // The enum has a fixed underlying type, so casting an unlisted code is well defined; it matches
  // no case and falls out of the switch.
  switch (static_cast<ShellErrorCode>(code)) {
    case ShellErrorCode::FileNotFound: return "File or folder not found";
    case ShellErrorCode::PathNotFound: return "Path not found";
    case ShellErrorCode::AccessDenied: return "Access denied";
    case ShellErrorCode::SharingViolation: return "Item is in use by another program";
    case ShellErrorCode::DirectoryNotEmpty: return "Directory is not empty";
    case ShellErrorCode::AlreadyExists: return "Destination already contains an item with that name";
    case ShellErrorCode::PrivilegeNotHeld: return "Administrator rights are required for this operation";
    case ShellErrorCode::CopyEngineCancelled: return "Windows stopped the operation before completion";
    case ShellErrorCode::SourceInUse: return "Source item is in use by another program";
    case ShellErrorCode::DestinationInUse: return "Destination item is in use by another program";
  }
  // Padded to eight digits: 5 becomes "Windows error 0x00000005".
  return fmt::format("Windows error 0x{:08X}", code);
}

std::optional<ShellErrorCode> shell_error_code_of_errno(int errno_value) {
  // Close relatives such as EPERM and EBUSY have no row and so keep the system's wording.
  switch (errno_value) {
    case ENOENT: return ShellErrorCode::FileNotFound;
    case EACCES: return ShellErrorCode::AccessDenied;
    case EEXIST: return ShellErrorCode::AlreadyExists;
    case ENOTEMPTY: return ShellErrorCode::DirectoryNotEmpty;
    case ETXTBSY: return ShellErrorCode::SharingViolation;
    default: return std::nullopt;
  }
}

std::string describe_os_error(int errno_value) {
  if (const auto code = shell_error_code_of_errno(errno_value)) {
    return describe_shell_error_code(code_value(*code));
  }
  return platform::os_error_text(errno_value);
}

std::string describe_item_error(const Error& error) {
  // Tested before the errno, because an in-use error may carry none, or one that has no row.
  if (error.kind() == ErrorKind::InUse) {
    return describe_shell_error_code(code_value(ShellErrorCode::SharingViolation));
  }
  if (error.os_code() != 0) return describe_os_error(error.os_code());
  return error.text();
}

}  // namespace tx::fileops
