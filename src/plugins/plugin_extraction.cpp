/*
 * Unpacks a package entry by entry below the stage folder and then checks the outcome against the
 * review. Each entry name goes through contained_entry_path before a target path is formed from
 * it, and folders and files are created through the DestinationFolder opened on the stage. Once
 * the loop is done, the package is fingerprinted again, and the manifest and code are read back
 * from the stage, not from the archive.
 */
#include "plugins/plugin_extraction.h"

#include <fmt/format.h>

#include "archive/extracted_file_writer.h"
#include "archive/unpack_bounds.h"
#include "plugins/plugin_package.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace fs = std::filesystem;
namespace {

// Keeps the kind of the original error, so callers can still tell failures apart, and adds the
// step and path to its text.
std::unexpected<Error> extraction_failure(std::string_view what, const fs::path& path, const Error& error) {
  return fail_text(error.kind(), fmt::format("{} '{}': {}", what, path.string(), system_text(error)));
}

Result<void> extract_file(archive::ZipArchive& package, std::uint64_t index, const archive::ZipEntryInfo& info,
                          const archive::DestinationFolder& stage, const fs::path& target) {
  // Opened before anything is created, so an entry that cannot be opened leaves no empty file or
  // folder of its own.
  auto source = TX_TRY(package.open_entry(index, info, nullptr));
  const fs::path parent = target.parent_path();
  // The stage root already exists; only deeper files need their parents made.
  if (parent != stage.root()) {
    if (auto made = stage.make_folders(parent); !made)
      return extraction_failure("Create plugin extraction parent", parent, made.error());
  }
  // Written under its own name: a later entry for the same file truncates
  // an earlier one, and nothing is left under another name.
  auto file = archive::StagedExtractedFile::create(stage, target, target);
  if (!file) return extraction_failure("Create extracted plugin file", target, file.error());
  auto drained = archive::drain_member(*source, info.size, info.name,
                                       [&](std::span<const std::uint8_t> piece) { return file->write(piece); });
  if (!drained) return extraction_failure("Write extracted plugin file", target, drained.error());
  // Closing is checked before the file is left in place, since a write error may surface only
  // here.
  if (auto closed = file->close(); !closed)
    return extraction_failure("Write extracted plugin file", target, closed.error());
  file->take_hold().leave_in_place();
  return {};
}

}  // namespace

Result<void> extract_plugin_package(const fs::path& package_path, const fs::path& stage_path,
                                    std::string_view expected_fingerprint, const PluginManifest& reviewed_manifest,
                                    std::string_view reviewed_code) {
  auto opened = archive::ZipArchive::open(package_path.string());
  // System errors gain the step and path here; errors without a system code pass unchanged through
  // the TX_TRY below.
  if (!opened && opened.error().os_code() != 0)
    return extraction_failure("Open plugin package for extraction", package_path, opened.error());
  archive::ZipArchive package = TX_TRY(std::move(opened));
  // Runs before the first write, so a package refused by this check leaves the stage untouched.
  TX_TRY(check_package_entries(package));
  const archive::DestinationFolder stage = TX_TRY(archive::DestinationFolder::open(stage_path));
  for (std::uint64_t index = 0; index < package.entry_count(); ++index) {
    const archive::ZipEntryInfo info = TX_TRY(package.entry_info(index));
    const char* stored = package.entry_name(index);
    const std::string name = stored != nullptr ? stored : info.name;
    const auto contained = contained_entry_path(name);
    if (!contained) return fail_text(ErrorKind::Invalid, fmt::format("Archive entry is not contained: {}", name));
    const fs::path target = stage_path / *contained;
    if (is_folder_entry(name)) {
      // No data is read from a folder entry, but it must still open, or the extraction fails.
      TX_TRY(package.open_entry(index, info, nullptr));
      if (auto made = stage.make_folders(target); !made)
        return extraction_failure("Extract plugin directory", target, made.error());
      continue;
    }
    TX_TRY(extract_file(package, index, info, stage, target));
  }
  // Computed after the last entry was read, so a file replaced or edited at this path in the
  // meantime is noticed.
  if (TX_TRY(fingerprint_package_file(package_path)) != expected_fingerprint)
    return fail_text(ErrorKind::Invalid, "Plugin package changed during extraction; inspect it again");
  PluginManifest staged = TX_TRY(load_plugin_manifest(stage_path));
  if (staged.id != reviewed_manifest.id)
    return fail_text(ErrorKind::Invalid, "Staged plugin identity changed during extraction");
  const std::string entry_point = TX_TRY(validate_entry_point(staged.entry_point));
  auto code = read_text_file(stage_path / entry_point);
  if (!code) return fail_text(code.error().kind(), system_text(code.error()));
  TX_TRY(validate_plugin_manifest(staged, *code));
  // An exact byte comparison: even a changed line end is refused.
  if (*code != reviewed_code)
    return fail_text(ErrorKind::Invalid, "Staged plugin entry point does not match the inspected package");
  return {};
}

}  // namespace tx::plugins
