// Before work that will write a known number of bytes: whether the
// destination's file system offers them to this user, asking the user to
// make room (retry) or give up (abort) while it does not. A best effort:
// whenever the check cannot be made, the work goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

struct FreeSpaceRequest {
  std::string op_id;
  std::string operation;  // "copy", "sync", "unpack"
  std::string label;      // the prompt's item name
  std::uint64_t required_bytes = 0;
  std::string destination;
};

// The bytes free to an unprivileged user on the file system holding a path
// (statvfs: f_bavail × f_frsize); none when it cannot be asked.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::string& path)>;
std::optional<std::uint64_t> available_bytes(const std::string& path);

// True to go on, false to stop. Blocks while the prompt is open.
bool ensure_destination_free_space(core::App& app, operations::OperationRegistry& registry,
                                   const FreeSpaceRequest& request,
                                   const FreeSpaceProbe& probe = available_bytes);

}  // namespace tx::fileops
