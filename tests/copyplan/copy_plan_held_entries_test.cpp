// The entries a small plan keeps in memory: read back exactly as pushed,
// and a chain of folders costs the same per entry however deep it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copyplan/copy_plan_held_entries.h"

namespace tx::copyplan {
namespace {

CopyPlanEntry entry(CopyPlanEntryKind kind, std::string source, std::string destination,
                    std::uint64_t size = 0) {
  return {kind, kind == CopyPlanEntryKind::Special ? SpecialEntryKind::SymbolicLink : SpecialEntryKind::None,
          std::move(source), std::move(destination),
          SourceSnapshot{.size = size, .last_write_time = size + 1, .mode = 040755, .captured = true}};
}

// `depth` folders "level" below /src/top copied to /dst/top, each start
// followed by one file; then every end.
std::vector<CopyPlanEntry> chain(int depth) {
  std::vector<CopyPlanEntry> entries;
  std::string source = "/src/top";
  std::string destination = "/dst/top";
  std::vector<std::pair<std::string, std::string>> opened;
  for (int level = 0; level < depth; ++level) {
    entries.push_back(entry(CopyPlanEntryKind::FolderStart, source, destination));
    entries.push_back(entry(CopyPlanEntryKind::File, source + "/f", destination + "/f", level));
    opened.emplace_back(source, destination);
    source += "/level";
    destination += "/level";
  }
  for (auto at = opened.rbegin(); at != opened.rend(); ++at)
    entries.push_back(entry(CopyPlanEntryKind::FolderEnd, at->first, at->second));
  return entries;
}

std::vector<CopyPlanEntry> read_all(const HeldPlanEntries& held) {
  std::vector<CopyPlanEntry> entries(held.size());
  for (std::size_t at = 0; at < held.size(); ++at) held.read(at, entries[at]);
  return entries;
}

TEST(HeldPlanEntries, EveryEntryReadsBackAsItWasPushed) {
  std::vector<CopyPlanEntry> plan = chain(3);
  // A copy-as top folder, a root folder, a name that only begins like a
  // sibling's, and entries that break the nesting: kept whole.
  const std::vector<CopyPlanEntry> more = {
      entry(CopyPlanEntryKind::FolderStart, "/src/other", "/dst/renamed"),
      entry(CopyPlanEntryKind::File, "/src/other/x", "/dst/renamed/x", 5),
      entry(CopyPlanEntryKind::File, "/src/otherwise", "/dst/renamed2", 6),
      entry(CopyPlanEntryKind::File, "/src/other/a/b", "/dst/renamed/a/b", 7),
      entry(CopyPlanEntryKind::Special, "/src/other/link", "/dst/elsewhere/link"),
      entry(CopyPlanEntryKind::FolderEnd, "/src/other", "/dst/renamed"),
      entry(CopyPlanEntryKind::FolderStart, "/", "/dst/root"),
      entry(CopyPlanEntryKind::File, "/etc", "/dst/root/etc", 8),
      entry(CopyPlanEntryKind::FolderEnd, "/", "/dst/root"),
      entry(CopyPlanEntryKind::FolderEnd, "/src/unopened", "/dst/unopened"),
  };
  plan.insert(plan.end(), more.begin(), more.end());
  HeldPlanEntries held;
  for (const auto& one : plan) held.push(one);
  EXPECT_EQ(read_all(held), plan);
}

TEST(HeldPlanEntries, AChainCostsTheSameBytesPerEntryAtAnyDepth) {
  const auto bytes_per_entry = [](int depth) {
    HeldPlanEntries held;
    for (const auto& one : chain(depth)) held.push(one);
    EXPECT_EQ(held.size(), 3u * depth);
    return static_cast<double>(held.stored_bytes()) / static_cast<double>(held.size());
  };
  const double shallow = bytes_per_entry(10);
  const double deep = bytes_per_entry(2000);  // paths of up to 12,000 bytes
  EXPECT_LT(deep, 100.0);
  EXPECT_LT(deep, shallow * 1.1) << shallow << " bytes per entry at depth 10";
}

}  // namespace
}  // namespace tx::copyplan
