// One folder level inside an archive, as a panel shows it: the immediate
// children of a member path, folders first, each folder once, including the
// folders that exist only inside deeper names. Nested locations are listed
// through their inner archives, unpacked on the way and removed afterwards.
#pragma once

#include <string>
#include <vector>

#include "archive/listing_rows.h"

namespace tx::archive {

// Blocking; runs wholly in the calling thread.
Result<std::vector<ArchiveListEntry>> read_archive(const std::string& archive_path, const std::string& member);

// The 7z branch: the archive's entries below the member path.
Result<std::vector<ArchiveListEntry>> list_7z_entries(const std::string& archive_path, const std::string& member);

}  // namespace tx::archive
