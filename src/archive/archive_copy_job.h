// The archive copy job: counts the sources for the start event, checks the
// file mask, and copies into a ZIP archive (a destination holding "::") or
// out of archives into a local folder.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}

namespace tx::archive {

class LocalSourceReads;

// Archive path, byte for byte as written before "::" in a source, to its password.
using ArchivePasswords = std::map<std::string, std::string, std::less<>>;

struct ArchiveCopyRequest {
  std::string destination;
  std::vector<std::string> sources;
  std::optional<std::string> op_id;
  std::optional<std::string> file_mask;
  std::optional<ArchivePasswords> passwords;
  bool registered = true;  // false: the owner of the id sent "op-start" and will complete it
  std::optional<bool> overwrite;       // absent: true
  std::optional<bool> preserve_paths;  // three states, see the copy out of archives
  // Filled by a copy into an archive with the local items it read (a move's
  // clean-up removes those and nothing else).
  LocalSourceReads* local_reads = nullptr;
};

Result<records::FileOperationOutcome> archive_copy_job(core::App& app, const ArchiveCopyRequest& request);

}  // namespace tx::archive
