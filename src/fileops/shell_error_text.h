// The short texts a failed item shows: fixed sentences for the failures the
// user can act on, the code itself for everything else. Failures come here as
// 32-bit codes of the desktop system this engine first served (the rows
// below) or, from our own file calls, as errno values that map onto the same
// rows where one fits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tx::fileops {

// The codes that have a sentence of their own.
enum class ShellErrorCode : std::uint32_t {
  FileNotFound = 0x80070002,
  PathNotFound = 0x80070003,
  AccessDenied = 0x80070005,
  SharingViolation = 0x80070020,  // the item is in use by another program
  DirectoryNotEmpty = 0x80070091,
  AlreadyExists = 0x800700B7,
  PrivilegeNotHeld = 0x80070522,
  CopyEngineCancelled = 0x80270000,
  SourceInUse = 0x80270027,
  DestinationInUse = 0x80270028,
};

constexpr std::uint32_t code_value(ShellErrorCode code) { return static_cast<std::uint32_t>(code); }

// The row's sentence, or "Windows error 0x" and the code as eight upper-case
// hex digits for any other code (0 and success codes included).
std::string describe_shell_error_code(std::uint32_t code);

// The row an errno value stands for: ENOENT, EACCES, EEXIST and ENOTEMPTY,
// and ETXTBSY as the item in use. None for every other value.
std::optional<ShellErrorCode> shell_error_code_of_errno(int errno_value);

// The row's sentence for an errno value that has a row, else the system's
// "{message} (os error {code})" ("No space left on device (os error 28)").
std::string describe_os_error(int errno_value);

// The same for an error value: an item in use (whether an errno said so or a
// probe found the holder) reads as in use, a system failure as above, and
// anything else keeps the error's own text.
std::string describe_item_error(const Error& error);

}  // namespace tx::fileops
