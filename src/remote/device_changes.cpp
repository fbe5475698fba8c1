/*
 * Checks and runs a new folder or a rename on a device, putting a fixed phrase to each provider
 * failure. Both changes take a parsing name from the path's last segment, refuse one that is no
 * device's, check the new name and then call the provider to make the change. They differ in when
 * the admission is taken: creation checks first, while a rename is admitted before its path is
 * decoded.
 */
#include "remote/device_changes.h"

#include <fmt/format.h>

#include "operations/operation_registry.h"
#include "platform/file_name_rule.h"
#include "remote/device_binding.h"
#include "remote/device_paths.h"

namespace tx::remote {
namespace {

Error invalid_name() { return Error::with_text(ErrorKind::Invalid, "Invalid file name"); }

}  // namespace

Result<void> create_device_folder(DeviceProvider& provider, operations::OperationRegistry& registry,
                                  std::string_view parent_path, std::string_view name, const std::string& op_id) {
  const std::string parent = TX_TRY(decode_device_path_leaf(parent_path));
  // The parent is taken by its parsing name, without the walk: it must be a
  // device's.
  if (!provider.is_device_uri(parent)) return fail_with_device_cause("Failed to bind device folder", not_a_portable_device());
  if (!platform::is_valid_file_name(name)) return fail_with_device_cause("Failed to queue folder creation", invalid_name());
  // The name becomes part of a URI here, so it has to pass the check above first.
  const std::string folder = provider.child_uri(parent, std::string(name));
  // Held in a local until the return, so it covers the provider's call; a request the checks
  // refuse never asks for one.
  const auto admission = TX_TRY(operations::acquire_operation_admission(registry, op_id, "mkdir",
                                                                       operations::OperationPhase::Executing));
  if (auto made = provider.make_folder(folder, {}); !made) {
    // Cancelling keeps its own kind and a plain text, so callers can tell it from a failure.
    if (made.error().kind() == ErrorKind::Cancelled) return fail_text(ErrorKind::Cancelled, "Folder creation cancelled");
    return fail_with_device_cause("Failed to create folder", made.error());
  }
  return {};
}

Result<void> run_device_create_folder(DeviceProvider& provider, operations::OperationRegistry& registry,
                                      std::string_view parent_path, std::string_view name) {
  return create_device_folder(provider, registry, parent_path, name, registry.make_operation_id("device-mkdir-"));
}

// Takes no admission itself: a caller that needs one must hold it around this call, as
// run_device_rename does.
Result<void> rename_device_item(DeviceProvider& provider, const std::string& parsing_name,
                                std::string_view new_name) {
  if (!provider.is_device_uri(parsing_name))
    return fail_with_device_cause("Failed to create source shell item", not_a_portable_device());
  if (!platform::is_valid_file_name(new_name)) return fail_with_device_cause("Failed to queue rename", invalid_name());
  auto renamed = provider.rename(parsing_name, std::string(new_name));
  if (!renamed) {
    if (renamed.error().kind() == ErrorKind::Cancelled) return fail_text(ErrorKind::Cancelled, "Rename cancelled");
    return fail_with_device_cause("Rename failed", renamed.error());
  }
  return {};
}

Result<void> run_device_rename(DeviceProvider& provider, operations::OperationRegistry& registry,
                               std::string_view old_path, std::string_view new_name) {
  const auto admission = TX_TRY(operations::acquire_operation_admission(
      registry, registry.make_operation_id("device-rename-"), "rename", operations::OperationPhase::Executing));
  const std::string parsing_name = TX_TRY(decode_device_path_leaf(old_path));
  return rename_device_item(provider, parsing_name, new_name);
}

}  // namespace tx::remote
