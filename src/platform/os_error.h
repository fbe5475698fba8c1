// The interface's form of an operating-system error: the system's message,
// then " (os error {code})".
#pragma once

#include <string>
#include <system_error>

namespace tx::platform {

std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& error);

}  // namespace tx::platform
