// The values a duplicate scan reports while it verifies exact matches by
// hashing one candidate after the other. Sending them (through the operation
// registry's "op-progress" and its throttle) is the caller's part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tx::duplicates {

enum class DuplicateScanPhase : std::uint8_t {
  ValidatingFingerprintCache,
  FingerprintingCandidates,
  VerifyingExactMatches,
  ComparingSimilarImages,
  Finished,  // announced as the phase "finalizing", not as progress
};

// The `stage` text of a phase; none for Finished.
std::optional<std::string_view> duplicate_scan_stage(DuplicateScanPhase phase);

struct DuplicateScanProgress {
  std::string current_file;
  std::uint64_t files_completed = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t current_file_bytes_done = 0;
  std::uint64_t current_file_size = 0;
  DuplicateScanPhase phase = DuplicateScanPhase::VerifyingExactMatches;
  friend bool operator==(const DuplicateScanProgress&, const DuplicateScanProgress&) = default;
};

// The report made before anything has been hashed passes the throttle.
constexpr bool is_forced_report(const DuplicateScanProgress& progress) {
  return progress.files_completed == 0 && progress.current_file_bytes_done == 0;
}

// Counts the verification of exact matches across the candidates.
class ExactMatchProgress {
 public:
  ExactMatchProgress(std::uint64_t files_total, std::uint64_t bytes_total)
      : files_total_(files_total), bytes_total_(bytes_total) {}

  // The report for one call of the hasher's callback on the current candidate.
  DuplicateScanProgress report(std::string_view path, std::uint64_t hashed,
                               std::uint64_t file_size) const;

  // Once per candidate when its hashing ends, whether it succeeded or not.
  void finish_candidate(std::uint64_t file_size);

 private:
  std::uint64_t files_total_;
  std::uint64_t bytes_total_;
  std::uint64_t files_completed_ = 0;
  std::uint64_t bytes_completed_ = 0;  // sizes of the finished candidates
};

}  // namespace tx::duplicates
