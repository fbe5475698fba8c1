/*
 * Passes on the shell's list of monitors and gives a failed enumeration one fixed text for the
 * interface.
 */
#include "desktop/monitor_work_areas.h"

namespace tx::desktop {

Result<std::vector<records::MonitorWorkArea>> list_monitor_work_areas(const shell::Shell& shell) {
  auto monitors = shell.monitors();
  if (!monitors)
    return fail(std::move(monitors).error().with_fixed_text("Windows monitor enumeration failed."));
  return std::move(*monitors);
}

}  // namespace tx::desktop
