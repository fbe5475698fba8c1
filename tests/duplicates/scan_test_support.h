// Small trees of media files for the duplicate scan tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/blocking_pool.h"
#include "duplicates/duplicate_scan_records.h"
#include "duplicates/scan_progress.h"
#include "duplicates/scan_workers.h"
#include "test_support/files.h"
#include "test_support/subprocess.h"

namespace tx::duplicates_test {

namespace fs = std::filesystem;

inline void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  test::write_file(path, bytes);
}

// `size` bytes that differ from every other seed's from the first byte on.
inline std::string bytes_of(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

inline duplicates::DuplicateMediaScanRequest request_for(const fs::path& root) {
  return duplicates::DuplicateMediaScanRequest{.root = root.string(),
                                               .recursive = true,
                                               .pictures = true,
                                               .videos = true,
                                               .include_cloud_files = false,
                                               .algorithm_id = std::nullopt,
                                               .similarity_threshold = std::nullopt,
                                               .rebuild_fingerprints = false,
                                               .op_id = "op-test"};
}

// Every report a scan makes, in order.
// `count` jobs of `pool` computing ahead of the scan; none for 0 (the scan's
// thread alone).
inline duplicates::ScanWorkers pool_workers(core::BlockingPool& pool, unsigned count) {
  if (count == 0) return {};
  return {[&pool](std::function<void()> job) { pool.post(std::move(job)); }, count};
}

struct ProgressLog {
  std::vector<duplicates::DuplicateScanProgress> reports;
  duplicates::ScanProgressContext context() {
    return {[this](const duplicates::DuplicateScanProgress& p) { reports.push_back(p); }};
  }
  std::vector<duplicates::DuplicateScanPhase> phases() const {
    std::vector<duplicates::DuplicateScanPhase> out;
    for (const auto& r : reports) {
      if (out.empty() || out.back() != r.phase) out.push_back(r.phase);
    }
    return out;
  }
};

// The names of a group's files, in order.
inline std::vector<std::string> names_of(const duplicates::DuplicateGroup& group) {
  std::vector<std::string> out;
  for (const auto& file : group.files) out.push_back(file.name);
  return out;
}

// Runs a shell command line and hands back its standard output; a missing
// program fails the test with the package to install.
inline std::string shell_output(const std::string& line) {
  const test::ProcessResult result = test::run_process("/bin/sh", {"-c", line}, "");
  return result.out;
}

}  // namespace tx::duplicates_test
