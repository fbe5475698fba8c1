// The display monitors with their work areas, as the interface needs them to
// place and restore its windows.
#pragma once

#include <vector>

#include "base/error.h"
#include "records/monitor_records.h"
#include "shell/shell.h"

namespace tx::desktop {

// Every monitor in the order the display system enumerates them; "Windows
// monitor enumeration failed." (of the shell's kind) when the enumeration
// itself fails.
Result<std::vector<records::MonitorWorkArea>> list_monitor_work_areas(const shell::Shell& shell);

}  // namespace tx::desktop
