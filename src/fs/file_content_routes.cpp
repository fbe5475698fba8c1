#include "fs/file_content_routes.h"

#include <glib.h>

#include <memory>

namespace tx::fs {

bool is_device_path(std::string_view path) {
  if (path.size() < kDevicePrefix.size()) return false;
  // Upper-casing can turn non-ASCII letters into ASCII ones (U+0131 becomes
  // I), so the characters that may form the prefix are upper-cased first.
  const std::size_t probe = std::min<std::size_t>(path.size(), kDevicePrefix.size() * 4);
  const char* end = nullptr;
  std::string_view head = path.substr(0, probe);
  if (!g_utf8_validate(head.data(), static_cast<gssize>(head.size()), &end))
    head = head.substr(0, static_cast<std::size_t>(end - head.data()));
  std::unique_ptr<gchar, decltype(&g_free)> upper(
      g_utf8_strup(head.data(), static_cast<gssize>(head.size())), &g_free);
  return std::string_view(upper.get()).starts_with(kDevicePrefix);
}

bool contains_archive_separator(std::string_view path) { return path.find("::") != std::string_view::npos; }

ArchiveMemberPath split_archive_path(std::string_view path) {
  const std::size_t separator = path.find("::");
  if (separator == std::string_view::npos) return {std::string(path), {}};
  return {std::string(path.substr(0, separator)), std::string(path.substr(separator + 2))};
}

Result<std::string> export_device_item_to_local(core::App&, const std::string&) {
  return fail_text(ErrorKind::Unsupported, "Portable device access is not available");
}

}  // namespace tx::fs
