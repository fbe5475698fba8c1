// Copying members of ZIP, 7z and RAR archives out into a local folder: a
// file member is read whole (or from the reader's cache file) and written
// beside its target under a staged name, then published; a member that is
// no file is listed and its children copied, recursively. The file mask,
// the three states of preserve-paths and the overwrite flag decide what
// lands where. Reads take no archive lock.
#pragma once

#include "archive/archive_copy_into.h"
#include "archive/archive_copy_job.h"
#include "archive/entry_paths.h"

namespace tx::archive {

Result<CopyDirectionResult> copy_out_of_archives(core::App& app, const ArchiveCopyRequest& request,
                                                 const FileMasks& masks, CopyCounts totals);

}  // namespace tx::archive
