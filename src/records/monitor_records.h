// One display monitor with its work area (the screen without the task bar)
// and its whole rectangle, in virtual-screen coordinates: the interface places
// and restores its windows with these.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace tx::records {

struct MonitorWorkArea {
  std::string id;  // the monitor's device name
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t monitor_x = 0;
  std::int32_t monitor_y = 0;
  std::int32_t monitor_width = 0;
  std::int32_t monitor_height = 0;
  bool primary = false;
};

}  // namespace tx::records

template <>
struct tx::json::RecordTraits<tx::records::MonitorWorkArea> {
  using R = tx::records::MonitorWorkArea;
  static constexpr std::string_view name = "MonitorWorkArea";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("x", &R::x),
      required("y", &R::y),
      required("width", &R::width),
      required("height", &R::height),
      required("monitorX", &R::monitor_x),
      required("monitorY", &R::monitor_y),
      required("monitorWidth", &R::monitor_width),
      required("monitorHeight", &R::monitor_height),
      required("primary", &R::primary),
  };
};

namespace tx::records {

// Appends one monitor; the reply is the JSON array of them in enumeration order.
inline void serialize_monitor_work_area(std::string& out, const MonitorWorkArea& area) {
  json::append_text(out, area);
}

}  // namespace tx::records
