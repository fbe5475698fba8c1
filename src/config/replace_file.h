// Durable file primitives of the configuration stores, also used by archive
// publication and plugin installation: a file is flushed before it replaces
// another, and a replacement returns only once the folder entry is on disk.
// The work is the platform layer's; these fix the stores' file modes.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::config {

using platform::FileHandle;

// Files the stores create are private to the user.
inline constexpr unsigned kStoreFileMode = 0600;
inline constexpr unsigned kStoreFolderMode = 0700;

// Creates or truncates path (mode 0600 when created), writes every byte,
// flushes the data to disk and closes it.
// Only for names that a held store lock keeps to one writer at a time.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Renames source over destination (replacing it if present) and flushes the
// folders involved, so the move has reached the disk when this returns.
Result<void> replace_file_atomically(const std::filesystem::path& source,
                                     const std::filesystem::path& destination);

// Creates path and every missing ancestor, each new folder with mode 0700.
Result<void> create_private_directories(const std::filesystem::path& path);

}  // namespace tx::config
