// The scan for byte-identical pictures and videos: by size, then by a
// sample digest, then by the SHA-256 of the whole file. A file is read in
// full only when another candidate shares its size and its samples.
#pragma once

#include "base/error.h"
#include "duplicates/content_digests.h"
#include "duplicates/duplicate_scan_records.h"
#include "duplicates/scan_progress.h"
#include "duplicates/scan_workers.h"
#include "operations/control_table.h"

namespace tx::duplicates {

inline constexpr std::string_view kNoMediaTypeText = "Select at least one media type";

Result<DuplicateScanResult> scan_exact_duplicates(const DuplicateMediaScanRequest& request,
                                                  const FingerprintStrategy& strategy,
                                                  const operations::OperationControl* control,
                                                  const ScanProgressContext& progress,
                                                  const ScanWorkers& workers = {});

}  // namespace tx::duplicates
