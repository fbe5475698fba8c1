// Hardware and health facts of one drive (`get_drive_stats`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fs/drive_health_query.h"
#include "fs/drive_records.h"
#include "fs/drive_system_paths.h"
#include "platform/mount_table.h"

namespace tx::fs {

// The drive the text names: blanks trimmed at both ends and trailing "/"
// removed (the root stays "/"), then it must be the mount point of a user
// drive. None for anything else.
std::optional<platform::MountEntry> find_drive_for_letter(std::string_view letter,
                                                          const DriveSystemPaths& paths);

// Never fails: a bad letter answers query_status "invalid", a drive kind
// without a health query "unsupported", and every outcome of the query is
// told by query_status and reliability_status.
DriveStats query_drive_stats(std::string_view letter, DriveHealthQuery& query,
                             const DriveSystemPaths& paths = {});

}  // namespace tx::fs
