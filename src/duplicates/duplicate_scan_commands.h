// `scan_duplicate_media`: exact duplicates or similar pictures below one
// folder, run as a registered operation "analyze" that the interface can
// watch, pause and cancel.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "core/call.h"
#include "core/runtime.h"
#include "duplicates/duplicate_scan_records.h"
#include "media/decode_gate.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}
namespace tx::duplicates {

inline constexpr std::string_view kAnalyzeOperation = "analyze";

// The whole scan as one registered operation: the strategy chosen, the
// operation registered and started, the scan, its completion and its
// unregistration. A strategy id outside the table or a refused
// registration sends no event at all. Without `cache_path`, or when the
// cache cannot be opened, a similar scan runs without one.
Result<DuplicateScanResult> run_duplicate_scan(core::App& app, operations::OperationRegistry& registry,
                                               media::DecodeGate& gate,
                                               const DuplicateMediaScanRequest& request,
                                               const std::optional<std::string>& cache_path);

// Where the fingerprint cache lives: in the user's private cache folder;
// none when that folder cannot be had.
std::optional<std::string> fingerprint_cache_path();

// `scan_duplicate_media` { request } -> DuplicateScanResult
core::Task<void> handle_scan_duplicate_media(core::Call call);

}  // namespace tx::duplicates
