// Turning an installed plugin's folder into a ".txx" package: an ordinary
// export of what the folder walk collects, or an official release checked
// before anything is written and again on the archive as written. The
// package is written under a fresh temporary name beside its destination,
// flushed and moved over it in one step, so a failed export leaves whatever
// package was there before and no temporary file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/official_release.h"

namespace tx::plugins {

inline constexpr std::size_t kPackageFileLimit = 2048;
inline constexpr std::uint64_t kPackageByteLimit = 67'108'864;

// lstat of the item itself. Links and every other item that is neither a
// file nor a folder (FIFO, socket, device) are refused alike.
Result<struct ::stat> read_package_item_metadata(const std::filesystem::path& path);

// Adds what lies below `root`/`prefix` to `files`; `total` is the running
// sum of collected sizes across the whole walk.
Result<void> walk_package_folder(const std::filesystem::path& root, const std::string& prefix, bool official,
                                 PackageFileSet& files, std::uint64_t& total);

Result<PackageFileSet> collect_package_files(const std::filesystem::path& plugin_folder, bool official);

// Writes `files` as a new archive at `temporary` (which must not exist),
// flushes it, verifies an official release and moves it over `output`.
Result<void> write_plugin_package(const std::filesystem::path& temporary, const PackageFileSet& files, bool official,
                                  const std::filesystem::path& output);

// The whole command: the canonical path of the written package.
Result<std::string> pack_plugin(const std::filesystem::path& plugins_folder, std::string_view window,
                                std::string_view id, bool official);

}  // namespace tx::plugins
