// Portable devices (phones, cameras and other devices the desktop shows as
// storage) and their items, as the device commands answer them. Written only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"

namespace tx::remote {

struct DeviceInfo {
  std::string id;
  std::string root;  // "DEVICE://" + id + "/"
  std::string label;
  std::string device_type;  // "phone", "camera" or "portable"
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  bool can_read = false;
  bool can_write = false;
  bool can_delete = false;
  bool can_rename = false;
  bool can_create_dir = false;
};

// One item of a device folder listing: the keys of a directory entry with the
// item's path after its name and no precise time.
struct DeviceEntry {
  std::string name;
  std::string path;  // "DEVICE://" form
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;  // "%Y-%m-%d %H:%M"
  std::string attributes;
  bool is_symlink = false;
  std::optional<std::string> symlink_target;
  std::optional<std::string> cloud_status;
};

// One step of the path from a device's root to one of its folders.
struct DeviceBreadcrumb {
  std::string name;
  std::string path;
};

struct DeviceStat {
  std::uint64_t size = 0;
  bool is_dir = false;
  std::string modified;
};

}  // namespace tx::remote

template <>
struct tx::json::RecordTraits<tx::remote::DeviceInfo> {
  using R = tx::remote::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("root", &R::root),
      required("label", &R::label),
      required("device_type", &R::device_type),
      optional("manufacturer", &R::manufacturer),
      optional("model", &R::model),
      required("can_read", &R::can_read),
      required("can_write", &R::can_write),
      required("can_delete", &R::can_delete),
      required("can_rename", &R::can_rename),
      required("can_create_dir", &R::can_create_dir),
  };
};

template <>
struct tx::json::RecordTraits<tx::remote::DeviceEntry> {
  using R = tx::remote::DeviceEntry;
  static constexpr std::string_view name = "DeviceEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("path", &R::path),
      required("is_dir", &R::is_dir),
      required("size", &R::size),
      required("modified", &R::modified),
      required("attributes", &R::attributes),
      required("is_symlink", &R::is_symlink),
      optional("symlink_target", &R::symlink_target),
      optional("cloud_status", &R::cloud_status),
  };
};

template <>
struct tx::json::RecordTraits<tx::remote::DeviceBreadcrumb> {
  using R = tx::remote::DeviceBreadcrumb;
  static constexpr std::string_view name = "DeviceBreadcrumb";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("path", &R::path),
  };
};

template <>
struct tx::json::RecordTraits<tx::remote::DeviceStat> {
  using R = tx::remote::DeviceStat;
  static constexpr std::string_view name = "DeviceStat";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("size", &R::size),
      required("is_dir", &R::is_dir),
      required("modified", &R::modified),
  };
};
