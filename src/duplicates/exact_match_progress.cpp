/*
 * Turns the hashing of candidates into progress records. report() adds the current file's bytes to
 * the sum of the finished ones without changing any state, and finish_candidate() then moves the
 * file's whole size into that sum. A file's reports must come before its finish_candidate() call,
 * or its bytes would count twice.
 */
#include "duplicates/exact_match_progress.h"

#include <algorithm>
#include <array>
#include <limits>

namespace tx::duplicates {
namespace {

constexpr std::array<std::string_view, 4> kStages{
    "validating_fingerprint_cache",
    "fingerprinting_candidates",
    "verifying_exact_matches",
    "comparing_similar_images",
};

// Byte sums stop at the largest count instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with the room left keeps the addition from wrapping: with a five below the maximum,
  // b = 7 returns the maximum.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - a;
  return b > room ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<std::string_view> duplicate_scan_stage(DuplicateScanPhase phase) {
  const auto index = static_cast<std::size_t>(phase);
  // Finished has the value 4, one past the last entry, so it gets no text; the entries must stay
  // in enum order.
  if (index >= kStages.size()) return std::nullopt;
  return kStages[index];
}

DuplicateScanProgress ExactMatchProgress::report(std::string_view path, std::uint64_t hashed,
                                                 std::uint64_t file_size) const {
  // A hasher that reads past the size it was given must not inflate the totals.
  const std::uint64_t current = std::min(hashed, file_size);
  return DuplicateScanProgress{
      .current_file = std::string(path),
      .files_completed = files_completed_,
      .files_total = files_total_,
      .bytes_done = saturating_add(bytes_completed_, current),
      .bytes_total = bytes_total_,
      .current_file_bytes_done = current,
      .current_file_size = file_size,
      .phase = DuplicateScanPhase::VerifyingExactMatches,
  };
}

void ExactMatchProgress::finish_candidate(std::uint64_t file_size) {
  ++files_completed_;
  bytes_completed_ = saturating_add(bytes_completed_, file_size);
}

}  // namespace tx::duplicates
