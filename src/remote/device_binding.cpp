/*
 * Resolves a path to an item the device provider knows, whether the path lies on a portable device
 * or on the local disk. Device paths are split into encoded segments: the first names the device,
 * and each later one is the full URI of a child, looked up in its parent's listing. Local paths
 * pass through the shell first and are then queried from the same provider by file URI, so callers
 * get one BoundLocation form for both.
 */
#include "remote/device_binding.h"

#include <fmt/format.h>

#include "fileops/path_parts.h"
#include "fileops/shell_operation_setup.h"
#include "remote/device_paths.h"

namespace tx::remote {
namespace {

std::unexpected<Error> text_only(ErrorKind kind, std::string text) { return fail_text(kind, std::move(text)); }

}  // namespace

Error not_a_portable_device() { return Error::with_text(ErrorKind::NotFound, "Not a portable device"); }

Result<std::string> bind_device_folder(DeviceProvider& provider, const std::vector<std::string>& segments) {
  if (segments.empty()) return text_only(ErrorKind::Invalid, "Invalid DEVICE path");
  // The first segment is the device itself, so it is checked as a device URI and not looked up in
  // a listing.
  std::string current = TX_TRY(decode_device_segment(segments.front()));
  if (!provider.is_device_uri(current)) return fail_with_device_cause("Failed to create shell item", not_a_portable_device());
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const std::string wanted = TX_TRY(decode_device_segment(segments[i]));
    auto children = provider.list(current, {});
    // Keeps the provider's error kind but replaces its text.
    if (!children) return text_only(children.error().kind(), "Failed to enumerate portable device items");
    // Compares URIs, not display names, and passes over files, since a file cannot hold the next
    // segment.
    const auto match = std::ranges::find_if(*children, [&](const DeviceItem& child) {
      return child.is_dir && child.uri == wanted;
    });
    if (match == children->end())
      return text_only(ErrorKind::NotFound, fmt::format("Portable device child folder not found: {}", wanted));
    // Copies the URI out before the listing that holds it goes away at the end of this turn.
    current = match->uri;
  }
  return current;
}

Result<DeviceItem> bind_device_item(DeviceProvider& provider, std::string_view path) {
  const std::vector<std::string> segments = split_device_path(path);
  if (segments.empty()) return text_only(ErrorKind::Invalid, "Invalid DEVICE path");
  const std::string wanted = TX_TRY(decode_device_segment(segments.back()));
  // A lone segment is the device root, which has no parent to list, so it is queried directly.
  if (segments.size() == 1) {
    if (!provider.is_device_uri(wanted))
      return fail_with_device_cause("Failed to create device shell item", not_a_portable_device());
    auto root = provider.query(wanted, {});
    if (!root) return fail_with_device_cause("Failed to create device shell item", root.error());
    return std::move(*root);
  }
  // All but the last segment: for three segments the first two are bound as folders and the third
  // is sought among their children.
  const std::vector<std::string> parent(segments.begin(), segments.end() - 1);
  const std::string folder = TX_TRY(bind_device_folder(provider, parent));
  auto children = provider.list(folder, {});
  if (!children) return text_only(children.error().kind(), "Failed to enumerate portable device items");
  for (auto& child : *children) {
    // Accepts files as well as folders, unlike the walk above; the item is moved out because the
    // listing is local.
    if (child.uri == wanted) return std::move(child);
  }
  return text_only(ErrorKind::NotFound, fmt::format("Portable device child item not found: {}", wanted));
}

Result<BoundLocation> bind_location_for_path(DeviceProvider& provider, const std::string& path, BindRole role) {
  if (is_device_path(path)) {
    DeviceItem item = TX_TRY(bind_device_item(provider, path));
    return BoundLocation{.on_device = true,
                         .uri = std::move(item.uri),
                         .name = std::move(item.name),
                         .is_dir = item.is_dir,
                         .modified = item.modified};
  }
  auto bound = role == BindRole::DestinationFolder ? fileops::create_shell_item_for_folder(path)
                                                   : fileops::create_shell_item_from_path(path);
  if (!bound) return fail_with_device_cause("Failed to bind shell item", bound.error());
  // The shell's own path is preferred, with the caller's as the fallback; the query, the name and
  // the result all use this one.
  const std::string local = bound->path.value_or(path);
  auto item = provider.query(local_file_uri(local), {});
  if (!item) return fail_with_device_cause("Failed to bind shell item", item.error());
  // A destination folder is reported as a directory whatever the query says; for other roles the
  // provider's answer decides.
  return BoundLocation{.on_device = false,
                       .uri = std::move(item->uri),
                       .local_path = local,
                       .name = fileops::split_folder_and_name(local).name,
                       .is_dir = role == BindRole::DestinationFolder || item->is_dir,
                       .modified = item->modified};
}

}  // namespace tx::remote
