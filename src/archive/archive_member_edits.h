// Making a folder inside an archive and removing members from it. Both
// rewrite the whole archive through an ArchiveEdit, keeping every other
// member exactly as it was stored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}

namespace tx::archive {

// `path` is the archive location of the folder to make the new one in; the
// id keys the admissions only.
Result<void> create_archive_folder(core::App& app, const std::string& path, const std::string& name,
                                   const std::string& op_id);

// The locations must all lie in one archive (its path as exact text) and
// none may be its root (kDeleteArchiveRoot). A location that names no member
// is a failed item of the outcome; when none names one, the archive is not
// rewritten at all. With `owns` and an id, "op-start" of kind "delete" comes
// first. Pause and cancel are honoured between members when there is an id.
Result<records::FileOperationOutcome> delete_archive_members(core::App& app, const std::vector<std::string>& locations,
                                                             const std::optional<std::string>& op_id, bool owns);

}  // namespace tx::archive
