// Small pieces the plan-file tests share: entries, plans made from raw
// manifest bytes, and reading a whole plan back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copyplan/copy_fixture.h"  // mode_of
#include "copyplan/copy_plan_file_plan.h"
#include "copyplan/copy_plan_file_reader.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::copyplan::test {

namespace fs = std::filesystem;

inline CopyPlanEntry file_entry(std::string source, std::string destination) {
  CopyPlanEntry entry;
  entry.kind = CopyPlanEntryKind::File;
  entry.source = std::move(source);
  entry.destination = std::move(destination);
  entry.snapshot = {.size = 10, .last_write_time = 133'000'000'000'000'000, .creation_time = 7,
                    .attributes = 0x20, .is_directory = false, .captured = true};
  return entry;
}

// A plan whose manifest holds exactly `bytes`, in a session folder of its
// own under `parent`.
inline LocalCopyPlan plan_from_bytes(const fs::path& parent, const std::string& bytes,
                                     std::uint64_t entry_count) {
  const fs::path folder = parent / "tx-plan-v1-1-2-3";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);  // private whatever the umask, as sessions are
  tx::test::write_file(folder / "manifest.bin", bytes);
  LocalCopyPlan plan;
  plan.storage = OnDiskPlan{PlanSession(folder), entry_count};
  return plan;
}

// Every entry of the plan, or the text of the first failure.
struct ReadBack {
  std::vector<CopyPlanEntry> entries;
  std::string failure;
};

inline ReadBack read_back(const LocalCopyPlan& plan) {
  ReadBack back;
  auto reader = CopyPlanReader::open(plan);
  if (!reader) {
    back.failure = reader.error().text();
    return back;
  }
  while (true) {
    auto next = reader->next();
    if (!next) {
      back.failure = next.error().text();
      return back;
    }
    if (!*next) return back;
    back.entries.push_back(std::move(**next));
  }
}

}  // namespace tx::copyplan::test
