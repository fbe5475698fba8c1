/*
 * Runs one duplicate scan as an operation and answers the command with its JSON. The handler
 * resolves the cache path, then moves the scan and the serialization to the blocking pool. There
 * the algorithm id picks between the exact scan and one of two image similarity strategies, while
 * a progress callback turns scan phases into operation events. The operation id from the request
 * ties together registration, progress and completion, so the request must outlive the scan.
 */
#include "duplicates/duplicate_scan_commands.h"

#include <fmt/format.h>

#include "core/command_error.h"
#include "duplicates/analysis_control.h"
#include "duplicates/content_digests.h"
#include "duplicates/exact_scan.h"
#include "duplicates/fingerprint_algorithms.h"
#include "duplicates/fingerprint_cache.h"
#include "duplicates/image_fingerprints.h"
#include "duplicates/similar_scan.h"
#include "media/modern_image.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/private_temp.h"

namespace tx::duplicates {
namespace {

constexpr std::uint32_t kDefaultSimilarityThreshold = 8;

// The callback holds `app` and `op_id` by reference, so both must stay alive as long as the
// returned context is used.
ScanProgressContext registry_progress(core::App& app, const std::string& op_id) {
  return ScanProgressContext{[&app, &op_id](const DuplicateScanProgress& progress) {
    const std::optional<std::string_view> stage = duplicate_scan_stage(progress.phase);
    // A phase without a stage name is announced as finalizing, with no file or byte counts.
    if (!stage) {
      operations::emit_operation_phase(app, op_id, kAnalyzeOperation,
                                       operations::OperationPhase::Finalizing);
      return;
    }
    operations::emit_analysis_progress(
        app, op_id, kAnalyzeOperation, *stage, progress.current_file,
        operations::ProgressCounts{progress.files_completed, progress.files_total, progress.bytes_done,
                                   progress.bytes_total},
        progress.current_file_bytes_done, progress.current_file_size, is_forced_report(progress));
  }};
}

Result<DuplicateScanResult> run_strategy(const DuplicateMediaScanRequest& request,
                                         const DuplicateScanAlgorithm& algorithm, media::DecodeGate& gate,
                                         const std::optional<std::string>& cache_path,
                                         const operations::OperationControl& control,
                                         const ScanProgressContext& progress, const ScanWorkers& workers) {
  if (algorithm.exact)
    return scan_exact_duplicates(request, exact_content_strategy(), &control, progress, workers);
  // Declared outside the `if` because the scan below receives a pointer into it. An exact scan has
  // already returned and never opens the cache.
  std::optional<FingerprintCache> cache;
  if (cache_path) {
    auto opened = open_fingerprint_cache(*cache_path);
    if (opened) cache.emplace(std::move(*opened));
  }
  // Any inexact id other than the phash one falls to dhash, so a further similarity method needs
  // its own case here.
  const ImageSimilarityStrategy& strategy =
      algorithm.id == phash_descriptor().id ? phash_strategy() : dhash_strategy();
  return scan_similar_images(request, strategy, gate,
                             request.similarity_threshold.value_or(kDefaultSimilarityThreshold),
                             cache ? &*cache : nullptr, request.rebuild_fingerprints, &control, progress,
                             workers);
}

}  // namespace

Result<DuplicateScanResult> run_duplicate_scan(core::App& app, operations::OperationRegistry& registry,
                                               media::DecodeGate& gate,
                                               const DuplicateMediaScanRequest& request,
                                               const std::optional<std::string>& cache_path) {
  const std::string id = request.algorithm_id.value_or(std::string(kDefaultFingerprintAlgorithmId));
  // Looked up before registration, so an unknown id returns with nothing to unregister or
  // complete.
  const std::optional<DuplicateScanAlgorithm> algorithm = find_fingerprint_algorithm(id);
  if (!algorithm)
    return fail_text(ErrorKind::Invalid, fmt::format("Unknown content intelligence strategy: {}", id));

  const std::string& op_id = request.op_id;
  const operations::OperationControl control = TX_TRY(registry.register_operation_control(op_id));
  // Created only once registration has succeeded, so a refused one unregisters nothing. It runs on
  // return, after the completion has been sent.
  const operations::UnregisterOnExit unregister{registry, op_id};
  operations::emit_operation_start(app, op_id, kAnalyzeOperation, 0, 0);

  // Kept as a value instead of passed through `TX_TRY`: a failed scan must still reach the
  // completion below.
  Result<DuplicateScanResult> result =
      run_strategy(request, *algorithm, gate, cache_path, control, registry_progress(app, op_id),
                   ScanWorkers{[&app](std::function<void()> job) { app.runtime().post_blocking(std::move(job)); },
                               scan_worker_count(app.runtime().blocking_threads())});

  operations::OpCompletePayload completion{.op_id = op_id, .operation = std::string(kAnalyzeOperation)};
  if (result) {
    completion.success = true;
    completion.files_count = result->stats.hashed_files;
    completion.files_failed = result->stats.errors;
    // Files that failed do not fail the scan: 40 hashed with 2 errors gives success,
    // `files_failed` 2 and `partial_success` true.
    completion.partial_success = result->stats.errors > 0;
  } else {
    completion.error = result.error().text();
    // A cancelled scan also arrives as an error; this flag lets the receiver tell it from a real
    // failure.
    completion.user_cancelled = is_analysis_cancelled(result.error());
  }
  operations::complete_operation(app, std::move(completion));
  return result;
}

std::optional<std::string> fingerprint_cache_path() {
  auto folder = platform::private_cache_folder();
  if (!folder) return std::nullopt;
  return (*folder / kFingerprintCacheFileName).string();
}

core::Task<void> handle_scan_duplicate_media(core::Call call) {
  const auto request = call.arg<DuplicateMediaScanRequest>("request");
  auto& registry = call.state<operations::OperationRegistry>();
  auto& gate = call.state<media::DecodeGate>();
  core::App& app = call.app();
  const std::optional<std::string> cache_path = fingerprint_cache_path();
  // The reply is written on the blocking pool too: a large tree's groups
  // make a long text.
  auto json = co_await app.runtime().blocking([&]() -> Result<std::string> {
    // Captured by reference: these locals live in the coroutine frame, which lasts across the
    // `co_await`.
    const DuplicateScanResult result = TX_TRY(run_duplicate_scan(app, registry, gate, request, cache_path));
    return serialize_duplicate_scan_result(result);
  });
  // The task returns no value, so a failure leaves as an exception carrying the error's text.
  if (!json) throw CommandError(json.error().text());
  call.reply_json(std::move(*json));
}

}  // namespace tx::duplicates
