// Reading every entry of an archive back through its checks (CRC, the ZIP
// password) without writing anything: ZIP, its JAR, WAR and self-extracting
// forms, 7z and RAR, all decoded in memory one 1 MiB chunk at a time.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "core/call.h"
#include "core/runtime.h"
#include "records/archive_reply_records.h"

namespace tx::archive {

Result<records::ArchiveTestResult> run_archive_test(const std::string& archive_path,
                                                    const std::optional<std::string>& password);

// A ".exe" whose ZIP directory reads.
bool is_self_extracting_zip(const std::string& path);

// `test_archive` {archivePath, password?} -> ArchiveTestResult.
core::Task<void> handle_test_archive(core::Call call);

}  // namespace tx::archive
