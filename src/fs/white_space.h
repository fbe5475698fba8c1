// Trimming by Unicode's White_Space property, as the command arguments are
// trimmed. It lives in the platform layer, which the file operations share.
#pragma once

#include "platform/white_space.h"

namespace tx::fs {

using platform::is_white_space;
using platform::trim_white_space;

}  // namespace tx::fs
