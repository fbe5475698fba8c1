// The display monitors with their work areas, as the interface needs them to
// place and restore its windows.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "records/monitor_records.h"
#include "shell/shell.h"

namespace tx::desktop {

// Every monitor in the order the display system enumerates them; "Windows
// monitor enumeration failed." when the enumeration itself fails.
std::expected<std::vector<records::MonitorWorkArea>, std::string> list_monitor_work_areas(
    const shell::Shell& shell);

}  // namespace tx::desktop
