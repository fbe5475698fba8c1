// Move in the item operation engine (item_operation_engine.h): one item to
// its destination path, renamed where one file system holds both, rebuilt
// entry by entry where the rename is refused across file systems.
#pragma once

#include <string>

#include "fileops/item_engine_run.h"

namespace tx::fileops {

inline constexpr std::string_view kDevicesNotMoved = "Device files are not moved";

void move_item_tree(EngineRun& run, const std::string& source, const std::string& destination);

}  // namespace tx::fileops
