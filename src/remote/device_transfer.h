// Copy, move and delete of items on portable devices and between devices
// and local folders: one item after another, each run to its end before the
// next, stopping at the first that fails or is cancelled. Items arriving in
// a local folder go through the copy engine's writer; items on a device are
// written, moved and removed through the device provider; local items are
// removed by the engine's own removal or go to the Trash.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"
#include "remote/device_provider.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::remote {

struct DeviceTransferRequest {
  std::string operation;  // "copy", "move" or "delete"
  std::vector<std::string> sources;
  std::optional<std::string> destination;  // the folder that receives them
  std::optional<bool> permanent;           // only `false` sends deleted items to the trash
  std::string op_id;
};

// The worker, after the operation is registered and "op-start" sent: binds
// the destination, takes the admission, sends "op-phase" executing and one
// "op-progress" before each item. An error text (a destination or source
// that cannot be bound, a refused admission) is for the caller to turn into
// the device-gone outcome.
Result<records::FileOperationOutcome> run_device_file_operation(core::App& app, DeviceProvider& provider,
                                                                operations::OperationRegistry& registry,
                                                                const operations::OperationControl& control,
                                                                const DeviceTransferRequest& request);

}  // namespace tx::remote
