// Copies of device items as local files, for the features that read, open,
// thumbnail or play files: each export gets a fresh private folder of its
// own under "tx_device_exports" in the private temporary folder, holding
// exactly the one regular file it returns. The caller owns the copy; export
// folders a day old are removed at the first export of a later run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/device_provider.h"

namespace tx::operations {
class OperationRegistry;
}

namespace tx::remote {

inline constexpr std::string_view kDeviceExportRootName = "tx_device_exports";
inline constexpr std::chrono::hours kStaleDeviceExportAge{24};

// "device-export-" and 32 lower-case hex digits: an export's admission key.
std::string make_random_token();

// The exported file's local path. A folder is refused before anything is
// copied; any failure removes the export's folder. Without a registry (an
// application that keeps none) the copy runs without admission.
Result<std::string> export_device_item_to_local(DeviceProvider& provider, operations::OperationRegistry* registry,
                                                std::string_view path, const std::string& op_id);

// Where exports go, for this run ("tx_device_exports" in the private
// temporary folder unless a test names another).
void set_device_export_root_for_testing(std::optional<std::filesystem::path> root);

// Seams for tests: the names export folders are given, and the removal of a
// failed export's folder. Empty functions put the real ones back.
struct DeviceExportSeams {
  std::function<std::string()> folder_name;
  std::function<Result<void>(const std::string& folder)> remove_folder;
};
void set_device_export_seams_for_testing(DeviceExportSeams seams);

// Removes the "device-export-" folders of `root` last changed before
// `now - kStaleDeviceExportAge`; links are removed as themselves.
void remove_stale_device_exports(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

}  // namespace tx::remote
