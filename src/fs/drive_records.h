// Replies of the drive commands. On this system a drive is a mounted file
// system: where a record speaks of "the drive as letter and colon", it carries
// the mount point ("/", "/media/usb").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/json.h"

namespace tx::fs {

// "ssd" is reported only by `get_drive_details`, in place of "fixed" for a
// solid-state disk; `get_drives` says "fixed" for every fixed disk.
enum class DriveType : std::uint8_t { Removable, Fixed, Network, Cdrom, Ramdisk, Unknown, Ssd };

// One drive of `get_drives`; `letter` holds the mount point.
struct DriveInfo {
  std::string letter;
  std::string label;
  std::uint64_t total_space = 0;
  std::uint64_t free_space = 0;
  DriveType drive_type = DriveType::Unknown;
};

struct DriveDetail {
  std::string label;
  DriveType drive_type = DriveType::Unknown;
};
using DriveDetails = DriveDetail;

// Reply of `get_drive_details`: one entry per mount point.
using DriveDetailsReply = std::map<std::string, DriveDetail, std::less<>>;

// Reply of `get_drive_stats`: health and hardware facts of one drive. The
// texts are those the health query reports.
struct DriveStats {
  std::string model;
  std::string media_type;
  std::string health_status;
  std::optional<double> temperature_celsius;
  std::optional<double> wear_percentage;
  std::optional<double> power_on_hours;
  std::optional<std::uint64_t> read_errors;
  std::optional<std::uint64_t> write_errors;
  std::string bus_type;
  std::string file_system;
  std::optional<std::uint64_t> allocation_unit_size;
  std::string query_status;
  std::string reliability_status;
};

}  // namespace tx::fs

template <>
struct tx::json::EnumTraits<tx::fs::DriveType> {
  static constexpr std::array names{
      std::string_view{"removable"}, std::string_view{"fixed"},   std::string_view{"network"},
      std::string_view{"cdrom"},     std::string_view{"ramdisk"}, std::string_view{"unknown"},
      std::string_view{"ssd"},
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::DriveInfo> {
  using R = tx::fs::DriveInfo;
  static constexpr std::string_view name = "DriveInfo";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("letter", &R::letter),           required("label", &R::label),
      required("total_space", &R::total_space), required("free_space", &R::free_space),
      required("drive_type", &R::drive_type),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::DriveDetail> {
  using R = tx::fs::DriveDetail;
  static constexpr std::string_view name = "DriveDetail";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("label", &R::label),
      required("drive_type", &R::drive_type),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::DriveStats> {
  using R = tx::fs::DriveStats;
  static constexpr std::string_view name = "DriveStats";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("model", &R::model),
      required("media_type", &R::media_type),
      required("health_status", &R::health_status),
      optional("temperature_celsius", &R::temperature_celsius),
      optional("wear_percentage", &R::wear_percentage),
      optional("power_on_hours", &R::power_on_hours),
      optional("read_errors", &R::read_errors),
      optional("write_errors", &R::write_errors),
      required("bus_type", &R::bus_type),
      required("file_system", &R::file_system),
      optional("allocation_unit_size", &R::allocation_unit_size),
      required("query_status", &R::query_status),
      required("reliability_status", &R::reliability_status),
  };
};
