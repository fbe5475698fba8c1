#include "desktop/monitor_work_areas.h"

namespace tx::desktop {

std::expected<std::vector<records::MonitorWorkArea>, std::string> list_monitor_work_areas(
    const shell::Shell& shell) {
  auto monitors = shell.monitors();
  if (!monitors) return std::unexpected(std::string("Windows monitor enumeration failed."));
  return std::move(*monitors);
}

}  // namespace tx::desktop
