// Unpacking a reviewed package into the stage folder of its install
// transaction, and proving afterwards that what landed there is what was
// reviewed: the same package bytes, plugin id and entry-point code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/plugin_manifest.h"

namespace tx::plugins {

// Writes every entry below `stage` (an existing, empty folder) and nowhere
// else: only regular files and folders, reached without passing through a
// link, each file cut off at its declared size. Leaves what it wrote on
// failure; the caller removes the transaction folder.
Result<void> extract_plugin_package(const std::filesystem::path& package, const std::filesystem::path& stage,
                                    std::string_view expected_fingerprint, const PluginManifest& reviewed_manifest,
                                    std::string_view reviewed_code);

}  // namespace tx::plugins
