// The portable-device commands: browsing (`get_portable_devices`,
// `enumerate_device_path`, `get_device_breadcrumbs`, `get_device_stat`),
// `export_device_item`, the transfers (`device_copy_items_v2`,
// `device_move_items_v2`, `device_delete_items_v2`) and the two quick
// changes (`device_rename_item_v2`, `device_create_folder`).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/command.h"

namespace tx::core {
class App;
}

namespace tx::remote {

// {} → DeviceInfo[].
core::Task<void> handle_get_portable_devices(core::Call call);
// {path} → DeviceEntry[].
core::Task<void> handle_enumerate_device_path(core::Call call);
// {path} → DeviceBreadcrumb[].
core::Task<void> handle_get_device_breadcrumbs(core::Call call);
// {path} → DeviceStat.
core::Task<void> handle_get_device_stat(core::Call call);
// {path} → the exported local file's path.
core::Task<void> handle_export_device_item(core::Call call);

// {sources, destination, opId?} / {sources, permanent?, opId?} →
// FileOperationOutcome, or the registration's refusal.
core::Task<void> handle_device_copy_items_v2(core::Call call);
core::Task<void> handle_device_move_items_v2(core::Call call);
core::Task<void> handle_device_delete_items_v2(core::Call call);

// {oldPath, newName} / {path, name} → null, in the dispatch call itself.
void handle_device_rename_item_v2(core::Call& call);
void handle_device_create_folder(core::Call& call);

// The export the file reads and openers use: a fresh token, then the copy.
// Runs on the calling thread.
Result<std::string> export_device_item_for_app(core::App& app, std::string_view path);

}  // namespace tx::remote
