// Opening a file that lies inside an archive (also inside archives nested in
// archives) with the program the desktop associates with its type: each
// level is extracted into a fresh private folder, the tree is checked, the
// archive's origin marker is copied onto what was extracted, and the file is
// handed to the desktop's opener, never run itself.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "archive/archive_job_commands.h"

namespace tx::archive {

inline constexpr std::string_view kOpenFolderName = "tx_archive_open";

// Starts the desktop's default program for a file: URI without waiting.
using DefaultAppLauncher = std::function<Result<void>(const std::string& uri)>;

// The body of `open_archive_file`; it reports the operation's end itself
// (except when the open folder cannot be made).
Result<void> open_archive_member(core::App& app, OpenJobInput input, const DefaultAppLauncher& launcher);

// "{private temporary folder}/tx_archive_open/open-{32 hex digits}", new.
Result<std::filesystem::path> create_open_folder();

// A real folder: "Temporary directory is a reparse point" for a link,
// "Invalid temporary directory" for anything else.
Result<void> check_open_folder(const std::filesystem::path& path);

// Extracts every level of `path` ("archive::member::member…") below the
// open folder and answers the last member's file.
Result<std::filesystem::path> extract_member_chain(core::App& app, const OpenJobInput& input,
                                                   const std::filesystem::path& open_folder);

// The name's components as a relative path: "Invalid archive entry path"
// for an empty or rooted name, "Unsafe archive entry: {name}" for an empty,
// ".", ".." or control-character component.
Result<std::filesystem::path> normalize_open_entry_path(std::string_view name);

// Links refuse the whole archive ("Archive links cannot be launched: {}");
// two files of one path refuse it too ("Colliding archive entry: {}").
Result<void> check_open_entry(std::string_view name, bool folder, bool link, std::set<std::string>& seen);

// Copies the outer archive's origin marker (the "user.xdg.origin.url" and
// "user.xdg.referrer.url" attributes, where the file systems hold them)
// onto every file below the open folder.
Result<void> copy_origin_marker(const std::filesystem::path& archive, const std::filesystem::path& open_folder);

// "Windows could not open archive file (error {})" with the code the other
// system's shell gives for the launcher's failure (31: no program).
Result<void> launch_member(const std::filesystem::path& file, const DefaultAppLauncher& launcher);

}  // namespace tx::archive
