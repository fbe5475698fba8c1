/*
 * Turns what the provider reports into the sorted records the device commands reply with. A
 * listing decodes and binds the path, asks for the children, and builds one entry and one sort key
 * per child before sorting. A file's statistics are looked up in its parent's listing, and
 * breadcrumbs bind each prefix of the path anew.
 */
#include "remote/device_browsing.h"

#include <algorithm>

#include "platform/local_time_text.h"
#include "platform/lowercase_text.h"
#include "remote/device_binding.h"
#include "remote/device_paths.h"

namespace tx::remote {
namespace {

// Sorts indexes instead of the items, so items and keys stay matched by position; keys must hold
// one pair per item. Keys (false, "b"), (true, "z"), (false, "a") give the order 1, 2, 0, and the
// items are then moved out in that order.
template <class T>
void sort_by_keys(std::vector<T>& items, std::vector<std::pair<bool, std::string>> keys) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Folders (true) first; names compared as bytes, which for UTF-8 is the
  // order of code points.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (keys[a].first != keys[b].first) return keys[a].first;
    return keys[a].second < keys[b].second;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

Result<std::vector<DeviceInfo>> list_portable_devices(DeviceProvider& provider) {
  auto mounts = provider.devices();
  if (!mounts) return fail_text(mounts.error().kind(), "Failed to enumerate computer folder");
  std::vector<DeviceInfo> devices;
  std::vector<std::pair<bool, std::string>> keys;
  for (auto& mount : *mounts) {
    // Skipping before either push keeps devices and keys the same length.
    if (mount.label.empty() || mount.root_uri.empty()) continue;
    DeviceInfo info;
    info.id = encode_device_segment(mount.root_uri);
    info.root = std::string(kDevicePathPrefix) + info.id + "/";
    // The type is read from the label before the next line moves the label away; the sort key
    // below therefore uses info.label.
    info.device_type = device_type_of_label(mount.label);
    info.label = std::move(mount.label);
    info.can_read = info.can_write = info.can_delete = info.can_rename = info.can_create_dir = true;
    keys.emplace_back(false, platform::lowercase_text(info.label));
    devices.push_back(std::move(info));
  }
  sort_by_keys(devices, std::move(keys));
  return devices;
}

Result<std::vector<DeviceEntry>> list_device_folder(DeviceProvider& provider, std::string_view path) {
  // The decoded leaf is not used; the call is here to return the error of a path that does not
  // decode before the provider is asked.
  TX_TRY(decode_device_path_leaf(path));
  const std::vector<std::string> segments = split_device_path(path);
  const std::string folder = TX_TRY(bind_device_folder(provider, segments));
  auto children = provider.list(folder, {});
  if (!children) return fail_text(children.error().kind(), "Failed to enumerate portable device items");
  const std::string prefix = join_device_folder_path(segments, segments.size());
  std::vector<DeviceEntry> entries;
  entries.reserve(children->size());
  std::vector<std::pair<bool, std::string>> keys;
  keys.reserve(children->size());
  platform::LocalTimeFormatter local_time;
  for (auto& child : *children) {
    const std::string display = child.display_name.value_or("Unknown");
    // A child without a URI goes by its display name, or "Unknown", in its path.
    const std::string& parsing = child.uri.empty() ? display : child.uri;
    DeviceEntry entry;
    entry.name = device_listing_name(display, parsing, child.name, child.is_dir);
    entry.path = prefix + encode_device_segment(parsing);
    if (child.is_dir) entry.path.push_back('/');
    entry.is_dir = child.is_dir;
    entry.size = child.is_dir ? 0 : child.size;
    // A missing time or one before 1970 leaves the field as it was made.
    if (child.modified && *child.modified >= 0) local_time.append(entry.modified, *child.modified);
    keys.emplace_back(entry.is_dir, platform::lowercase_text(entry.name));
    entries.push_back(std::move(entry));
  }
  sort_by_keys(entries, std::move(keys));
  return entries;
}

Result<DeviceStat> stat_device_item(DeviceProvider& provider, std::string_view path) {
  // The slash alone decides: the provider is not asked, so this answer does not show that the
  // folder exists.
  if (path.ends_with('/')) return DeviceStat{.size = 0, .is_dir = true, .modified = {}};
  const std::vector<std::string> segments = split_device_path(path);
  if (segments.empty()) return fail_text(ErrorKind::Invalid, "Invalid DEVICE path");
  const std::string parent = join_device_folder_path(segments, segments.size() - 1);
  const std::vector<DeviceEntry> entries = TX_TRY(list_device_folder(provider, parent));
  for (const auto& entry : entries) {
    // Paths are compared as text with those the listing builds; folder entries end in a slash, so
    // only a file can match here.
    if (entry.path == path) return DeviceStat{.size = entry.size, .is_dir = entry.is_dir, .modified = entry.modified};
  }
  return fail_text(ErrorKind::NotFound, "Device item not found");
}

std::vector<DeviceBreadcrumb> build_device_breadcrumbs(DeviceProvider& provider, std::string_view path) {
  const std::vector<std::string> segments = split_device_path(path);
  std::vector<DeviceBreadcrumb> steps;
  for (std::size_t count = 1; count <= segments.size(); ++count) {
    DeviceBreadcrumb step{.name = "Portable Device", .path = join_device_folder_path(segments, count)};
    // A failed bind or an empty name leaves the fallback and the loop goes on, so three segments
    // give three steps.
    if (auto item = bind_device_item(provider, step.path); item && item->display_name && !item->display_name->empty())
      step.name = *item->display_name;
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace tx::remote
