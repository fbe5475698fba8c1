// Where the reading commands send a path that is not a plain local file:
// portable-device items are first copied to a local file (a service of the
// remote subsystem), and members of archives go to the archive reader
// (src/archive).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::core {
class App;
}

namespace tx::fs {

inline constexpr std::string_view kDevicePrefix = "DEVICE://";

// Case-insensitive "DEVICE://" prefix, compared on the upper-cased text.
bool is_device_path(std::string_view path);

// Holds the archive separator "::" anywhere.
bool contains_archive_separator(std::string_view path);

struct ArchiveMemberPath {
  std::string archive;  // before the first "::"
  std::string inner;    // the rest, nested separators kept, possibly empty
};
ArchiveMemberPath split_archive_path(std::string_view path);

// Copies a device item to a local file under a fresh token and answers the
// local path; runs on the calling thread (a blocking one), admitted as an
// operation.
Result<std::string> export_device_item_to_local(core::App& app, const std::string& device_path);

}  // namespace tx::fs
