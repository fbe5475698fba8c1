// The archive reading commands: one folder level of an archive, one whole
// member, and the blocking task the file-reading commands share for "::"
// locations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/member_read.h"
#include "core/call.h"
#include "core/runtime.h"

namespace tx::archive {

// `read_archive`: {archivePath, internalPath} -> ArchiveListEntry[]; runs on
// the calling IPC thread.
void handle_read_archive(core::Call& call);

// `read_archive_file`: {archivePath, internalPath, password?} -> ArchiveFileResponse.
core::Task<void> handle_read_archive_file(core::Call call);

// The member read on the blocking pool; a task that ends abnormally gives
// "Archive task failed: {}".
core::Task<Result<ArchiveFileResponse>> run_archive_blocking_task(core::App& app, std::string archive_path,
                                                                  std::string member,
                                                                  std::optional<std::string> password);

// The chunk read on the blocking pool, with the same failure text.
core::Task<Result<std::string>> run_archive_chunk_task(core::App& app, std::string archive_path,
                                                       std::string member, std::uint64_t offset,
                                                       std::uint64_t length, std::optional<std::string> password);

}  // namespace tx::archive
