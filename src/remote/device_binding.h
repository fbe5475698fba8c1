// Turning a "DEVICE://" path back into the item it names: from the device's
// root, each folder on the way is found among its parent's children by its
// parsing name, byte for byte; nothing is cached, so a path stays valid as
// long as the device gives the same names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/device_provider.h"

namespace tx::remote {

// The folder the segments name (at least the device segment); its URI.
Result<std::string> bind_device_folder(DeviceProvider& provider, const std::vector<std::string>& segments);

// The device root or the named item, folders and files alike.
Result<DeviceItem> bind_device_item(DeviceProvider& provider, std::string_view path);

// Any path a transfer names: a device item, or a local item (a folder where
// it receives items), both as a URI for the provider's calls.
struct BoundLocation {
  bool on_device = false;
  std::string uri;
  std::string local_path;  // local items only
  std::string name;        // the item's own name, which its copy takes
  bool is_dir = false;
  std::optional<std::int64_t> modified;
};
enum class BindRole : std::uint8_t { Source, DestinationFolder };
Result<BoundLocation> bind_location_for_path(DeviceProvider& provider, const std::string& path, BindRole role);

// The refusal of a parsing name used without the walk that is no device's.
Error not_a_portable_device();

}  // namespace tx::remote
