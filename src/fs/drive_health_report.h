// One line the drive health helper writes and the health query reads: the
// facts it learned so far, each key present only when known. The query
// reads lines leniently (a key of the wrong kind is ignored), so a helper of
// another version never breaks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace tx::fs {

struct DriveHealthReportLine {
  std::optional<std::string> model;
  std::optional<std::string> bus_type;
  std::optional<std::string> file_system;
  std::optional<std::uint64_t> allocation_unit_size;
  std::optional<std::string> health_status;
  std::optional<double> temperature_celsius;
  std::optional<double> power_on_hours;
  std::optional<double> wear_percentage;
  std::optional<std::uint64_t> read_errors;
  std::optional<std::string> query_status;
  std::optional<std::string> reliability_status;
};

}  // namespace tx::fs

template <>
struct tx::json::RecordTraits<tx::fs::DriveHealthReportLine> {
  using R = tx::fs::DriveHealthReportLine;
  static constexpr std::string_view name = "DriveHealthReportLine";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      optional("model", &R::model).omitted_when_absent(),
      optional("bus_type", &R::bus_type).omitted_when_absent(),
      optional("file_system", &R::file_system).omitted_when_absent(),
      optional("allocation_unit_size", &R::allocation_unit_size).omitted_when_absent(),
      optional("health_status", &R::health_status).omitted_when_absent(),
      optional("temperature_celsius", &R::temperature_celsius).omitted_when_absent(),
      optional("power_on_hours", &R::power_on_hours).omitted_when_absent(),
      optional("wear_percentage", &R::wear_percentage).omitted_when_absent(),
      optional("read_errors", &R::read_errors).omitted_when_absent(),
      optional("query_status", &R::query_status).omitted_when_absent(),
      optional("reliability_status", &R::reliability_status).omitted_when_absent(),
  };
};
