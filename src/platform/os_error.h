// The interface's form of an operating-system error: the system's message,
// then " (os error {code})"; and failures of the system whose text a step
// names in front of it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::platform {

std::string os_error_text(int errno_value);

// "{what}: {message} (os error {code})" as the failure's text; its kind,
// code and paths stay, so callers can still choose by them.
Error os_failure(std::string_view what, Error error);
inline std::unexpected<Error> fail_os(std::string_view what, int code, std::string path = {}) {
  return std::unexpected(os_failure(what, Error::from_errno(code, std::move(path))));
}

}  // namespace tx::platform
