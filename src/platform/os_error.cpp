#include "platform/os_error.h"

#include "base/error.h"

namespace tx::platform {

std::string os_error_text(int errno_value) { return Error::from_errno(errno_value).os_text(); }

std::string os_error_text(const std::error_code& error) { return os_error_text(error.value()); }

}  // namespace tx::platform
