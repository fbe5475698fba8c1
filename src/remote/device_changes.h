// The two quick changes of a device's contents, each run inside its call
// under an operation admission (closing and update installation wait for
// it): a new folder, and a new name for an item. Neither replaces an item
// that already has the name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/device_provider.h"

namespace tx::operations {
class OperationRegistry;
}

namespace tx::remote {

// The folder `name` inside the device folder at `parent_path`, admitted
// under `op_id` as "mkdir".
Result<void> create_device_folder(DeviceProvider& provider, operations::OperationRegistry& registry,
                                  std::string_view parent_path, std::string_view name, const std::string& op_id);

// `device_create_folder`: the same under a made-up "device-mkdir-" id.
Result<void> run_device_create_folder(DeviceProvider& provider, operations::OperationRegistry& registry,
                                      std::string_view parent_path, std::string_view name);

// `device_rename_item_v2`: admitted as "rename" under a made-up
// "device-rename-" id, then the item the path's last segment names.
Result<void> run_device_rename(DeviceProvider& provider, operations::OperationRegistry& registry,
                               std::string_view old_path, std::string_view new_name);

// The rename of an item by its parsing name, which must be a device's.
Result<void> rename_device_item(DeviceProvider& provider, const std::string& parsing_name,
                                std::string_view new_name);

}  // namespace tx::remote
