// Reading a plugin package (a ZIP archive, ".txx") or an editor draft the way
// the installer will, and the fingerprints that tie a review to its install:
// the plain SHA-256 of a package file, or a digest of a draft's normalized
// manifest, code and readme. Nothing here writes to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_reader.h"
#include "base/error.h"
#include "plugins/plugin_install_records.h"
#include "plugins/plugin_manifest.h"

namespace tx::plugins {

inline constexpr std::uint64_t kMaxPackageEntries = 2048;
inline constexpr std::uint64_t kMaxPackageExtractedBytes = 67'108'864;
inline constexpr std::string_view kDraftEntryPoint = "index.js";

struct PluginPackageContents {
  PluginManifest manifest;  // validated; `entryPoint` still the path
  std::string code;
  std::optional<std::string> readme;
};

// The entry name as a path below the package root, or none when it would
// leave the root, is absolute or names a drive or network path.
std::optional<std::string> contained_entry_path(std::string_view name);
// Whether the stored name names a folder.
bool is_folder_entry(std::string_view name);

// The entry guards: count, containment, the declared total and duplicate
// names (case-insensitive in ASCII). They read no entry data.
Result<void> check_package_entries(archive::ZipArchive& package);

// The "system's error text alone" of a failure to open the package, or the
// ZIP reader's text when the file is no archive.
Result<archive::ZipArchive> open_package_archive(const std::filesystem::path& path);

Result<PluginPackageContents> open_plugin_package(const std::filesystem::path& path);

// Whether `path` names a regular file (links followed); anything else is
// "Plugin package was not found".
Result<void> require_package_file(const std::filesystem::path& path);

Result<std::string> fingerprint_package_file(const std::filesystem::path& path);
Result<std::string> fingerprint_plugin_draft(const PluginManifest& manifest, std::string_view code,
                                             std::string_view readme);

Result<PluginInstallInspection> inspect_package_file(const std::filesystem::path& plugins_folder,
                                                     const std::filesystem::path& path);
Result<PluginInstallInspection> inspect_plugin_draft(const std::filesystem::path& plugins_folder,
                                                     PluginManifest manifest, const std::string& code,
                                                     const std::string& readme);

}  // namespace tx::plugins
