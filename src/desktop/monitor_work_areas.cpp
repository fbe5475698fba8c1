#include "desktop/monitor_work_areas.h"

namespace tx::desktop {

records::MonitorWorkArea to_monitor_work_area(const shell::MonitorInfo& monitor) {
  return {
      .id = monitor.id,
      .x = monitor.x,
      .y = monitor.y,
      .width = monitor.width,
      .height = monitor.height,
      .monitor_x = monitor.monitor_x,
      .monitor_y = monitor.monitor_y,
      .monitor_width = monitor.monitor_width,
      .monitor_height = monitor.monitor_height,
      .primary = monitor.primary,
  };
}

std::expected<std::vector<records::MonitorWorkArea>, std::string> list_monitor_work_areas(
    const shell::Shell& shell) {
  auto monitors = shell.monitors();
  if (!monitors) return std::unexpected(std::string("Windows monitor enumeration failed."));
  std::vector<records::MonitorWorkArea> areas;
  areas.reserve(monitors->size());
  for (const shell::MonitorInfo& monitor : *monitors) areas.push_back(to_monitor_work_area(monitor));
  return areas;
}

}  // namespace tx::desktop
