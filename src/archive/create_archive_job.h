// Packing files and folders into a new ZIP archive: a counting pass for the
// totals, then libzip writes a staged file beside the destination, fed one
// 1 MiB chunk at a time so that pause, cancel and the registry's admission
// sit between chunks; the finished file is published over the destination.
#pragma once

#include <optional>
#include <string>

#include "archive/archive_job_commands.h"
#include "base/error.h"
#include "core/call.h"
#include "core/runtime.h"

namespace tx::archive {

inline constexpr std::string_view kPackKind = "pack";

// The blocking job of `create_archive`.
Result<void> create_archive_job(core::App& app, operations::OperationRegistry& registry, PackJobInput input);

// `create_archive` {sources, destination, compression?, opId?, overwriteExisting?} -> null.
core::Task<void> handle_create_archive(core::Call call);

}  // namespace tx::archive
