// Clean-up after a failed export of a device item: the half-made local copy
// goes, and the user still sees why the export failed.
#pragma once

#include <filesystem>
#include <string>

namespace tx::platform {

// Deletes the file at path and answers message unchanged; when the deletion
// fails, "{message}. Temporary export cleanup failed at {path}: {error}".
// Never fails itself.
std::string remove_temporary_export(const std::filesystem::path& path, std::string message);

}  // namespace tx::platform
