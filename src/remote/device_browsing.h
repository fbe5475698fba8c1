// Browsing portable devices: the device list, one folder's listing, one
// item's statistics and the breadcrumb steps of a path. Nothing is kept
// between calls.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "remote/device_provider.h"
#include "remote/device_records.h"

namespace tx::remote {

// Sorted by lower-cased label (UTF-8 bytes), ties in the system's order.
Result<std::vector<DeviceInfo>> list_portable_devices(DeviceProvider& provider);

// Folders first, then by lower-cased name; ties in the system's order.
Result<std::vector<DeviceEntry>> list_device_folder(DeviceProvider& provider, std::string_view path);

Result<DeviceStat> stat_device_item(DeviceProvider& provider, std::string_view path);

// One step per prefix of the path, device first; a step that cannot be
// bound is named "Portable Device". Never fails.
std::vector<DeviceBreadcrumb> build_device_breadcrumbs(DeviceProvider& provider, std::string_view path);

}  // namespace tx::remote
