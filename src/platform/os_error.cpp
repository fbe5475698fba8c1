/*
 * Puts a step's name in front of an error's system text and keeps the rest of the error.
 */
#include "platform/os_error.h"

#include <fmt/format.h>

namespace tx::platform {

std::string os_error_text(int errno_value) { return Error::from_errno(errno_value).os_text(); }

Error os_failure(std::string_view what, Error error) {
  std::string text = fmt::format("{}: {}", what, error.os_text());
  return std::move(error).with_fixed_text(std::move(text));
}

}  // namespace tx::platform
