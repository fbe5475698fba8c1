// Copying members of ZIP, 7z and RAR archives out into a local folder. Each
// archive is opened and its directory read once for all its sources: a
// member that is a file is written beside its target under a staged name and
// published with the next batch (a file it replaces at once, in full); a
// member that is no file is listed and its children copied, recursively.
// ZIP members are written as they are met; 7z and RAR members, which only
// read front to back, are gathered and written in one pass over the archive.
// The file mask, the three states of preserve-paths and the overwrite flag
// decide what lands where. Reads take no archive lock.
#pragma once

#include "archive/archive_copy_into.h"
#include "archive/archive_copy_job.h"
#include "archive/entry_paths.h"

namespace tx::archive {

Result<CopyDirectionResult> copy_out_of_archives(core::App& app, const ArchiveCopyRequest& request,
                                                 const FileMasks& masks, CopyCounts totals);

}  // namespace tx::archive
