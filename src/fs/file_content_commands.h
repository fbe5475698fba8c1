// Commands that read and probe file contents and existence.
#pragma once

#include <string>

#include "core/call.h"

namespace tx::fs {

// True when the path's metadata can be read, links followed: a link to a
// missing target does not exist. Location prefixes get no routing here.
bool path_exists(const std::string& path);

core::Task<void> handle_path_exists(core::Call call);

}  // namespace tx::fs
