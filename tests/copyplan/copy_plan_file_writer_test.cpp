// The writer: small plans stay in memory, the 16,385th entry spills to a
// private plan session, the counters, the two safety limits, and that no
// session outlives the writer or plan that owns it.
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "copyplan/copy_plan_file_fixture.h"
#include "copyplan/copy_plan_file_writer.h"

namespace tx::copyplan::test {
namespace {

using tx::test::names_in;
using tx::test::result_text;
using tx::test::TempDir;

// The number in both paths makes the entries distinct, so a lost, repeated or reordered entry
// shows when the lists are compared.
std::vector<CopyPlanEntry> numbered_files(std::size_t count) {
  std::vector<CopyPlanEntry> entries;
  for (std::size_t at = 0; at < count; ++at)
    entries.push_back(file_entry(fmt::format("/src/{}", at), fmt::format("/dst/{}", at)));
  return entries;
}

class CopyPlanWriterTest : public ::testing::Test {
 protected:
  // The folder isn't created here: its absence is how the tests see that a writer stayed in
  // memory.
  PlansRoot root() const { return {dir_.path() / "plans", std::nullopt}; }
  // Gives an empty list for a missing plans folder as well as for an empty one, so "no session"
  // holds whether or not a writer ever spilled.
  std::vector<std::string> sessions() const {
    return fs::exists(root().folder) ? names_in(root().folder) : std::vector<std::string>{};
  }

  TempDir dir_;
  // Shared by the writers of one test, so the session numbers run on from one writer to the next.
  PlanSessionCounter counter_;
};

TEST_F(CopyPlanWriterTest, SixteenThousandThreeHundredEightyFourEntriesStayInMemoryAndOneMoreSpillsThemAll) {
  // One more than the default in-memory limit of 16,384, which is also why both writers below are
  // made without explicit limits.
  const auto entries = numbered_files(16385);
  {
    CopyPlanWriter writer(root(), counter_);
    for (std::size_t at = 0; at < 16384; ++at) ASSERT_EQ(result_text(writer.push_entry(entries[at])), "ok");
    EXPECT_FALSE(writer.spilled());
    auto plan = std::move(writer).finish();
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->on_disk());
    EXPECT_EQ(read_back(*plan).entries.size(), 16384u);
    EXPECT_FALSE(fs::exists(root().folder)) << "a plan in memory touches no file";
  }

  CopyPlanWriter writer(root(), counter_);
  // The last push moves the held entries to the file first, so the order checked below has to
  // survive the change of storage.
  for (const auto& entry : entries) ASSERT_EQ(result_text(writer.push_entry(entry)), "ok");
  EXPECT_TRUE(writer.spilled());
  auto plan = std::move(writer).finish();
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->on_disk());
  EXPECT_EQ(plan->entry_count(), 16385u);

  const auto& session = std::get<OnDiskPlan>(plan->storage).session;
  // The name holds the process id, a run of digits and the session number. The number is still 0
  // although an earlier writer used the same counter: a plan kept in memory takes no number.
  EXPECT_TRUE(std::regex_match(session.folder().filename().string(),
                               std::regex(fmt::format("tx-plan-v1-{}-[0-9]+-0", ::getpid()))));
  EXPECT_EQ(names_in(session.folder()), std::vector<std::string>{"manifest.bin"});
  EXPECT_EQ(mode_of(session.folder()), 0700u);
  EXPECT_EQ(mode_of(session.manifest()), 0600u);
  EXPECT_EQ(mode_of(root().folder), 0700u);

  const ReadBack back = read_back(*plan);
  ASSERT_EQ(back.failure, "");
  EXPECT_EQ(back.entries, entries);

  *plan = LocalCopyPlan{};  // dropping the plan deletes its session
  EXPECT_EQ(sessions(), std::vector<std::string>{});
}

TEST_F(CopyPlanWriterTest, CountsFoldersAndSpecialItemsAndSaturatesTheScanCounters) {
  CopyPlanWriter writer(root(), counter_);
  CopyPlanEntry start = file_entry("/s/d", "/t/d");
  start.kind = CopyPlanEntryKind::FolderStart;
  CopyPlanEntry end = start;
  end.kind = CopyPlanEntryKind::FolderEnd;
  CopyPlanEntry link = file_entry("/s/l", "/t/l");
  link.kind = CopyPlanEntryKind::Special;
  link.special = SpecialEntryKind::SymbolicLink;
  // One folder gives a start and an end, but the folder count goes up just for the start.
  for (const auto& entry : {start, file_entry("/s/d/f", "/t/d/f"), link, end})
    ASSERT_EQ(result_text(writer.push_entry(entry)), "ok");
  // Items and bytes come from these calls and not from the pushes: four entries are pushed, yet
  // item_count ends at 1.
  writer.add_item();
  writer.add_bytes(UINT64_MAX - 1);
  // An ordinary sum would wrap around to 3; the counter stays at UINT64_MAX instead.
  writer.add_bytes(5);
  auto plan = std::move(writer).finish();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->folder_count, 1u);
  EXPECT_EQ(plan->special_count, 1u);
  EXPECT_EQ(plan->item_count, 1u);
  EXPECT_EQ(plan->total_bytes, UINT64_MAX);
}

TEST_F(CopyPlanWriterTest, ASpilledWriterDroppedWithoutFinishingLeavesNoSession) {
  {
    // The first entry is held and the second one spills, so a session exists on disk when the
    // writer goes out of scope without finish().
    CopyPlanWriter writer(root(), counter_, {.memory_entries = 1});
    for (const auto& entry : numbered_files(3)) ASSERT_EQ(result_text(writer.push_entry(entry)), "ok");
    ASSERT_TRUE(writer.spilled());
    EXPECT_EQ(sessions().size(), 1u);
  }
  EXPECT_EQ(sessions(), std::vector<std::string>{});
}

TEST_F(CopyPlanWriterTest, TheSafetyLimitsRefuseAndNoSessionIsLeft) {
  // 65,537 units, one more than an entry in the file can hold.
  const std::string too_long = "/" + std::string(65536, 'a');
  struct Case {
    const char* what;
    CopyPlanLimits limits;
    std::vector<CopyPlanEntry> entries;  // the last one is refused
    std::string failure;
  };
  // An entry of numbered_files(2) takes 2 + 16 + 16 + 28 + 2 = 64 bytes. With 8 + 64 the header
  // and first entry fit and the second doesn't; the limit shows as 0 GiB because 72 bytes round
  // down. With 8 + 10 the held entry itself doesn't fit when the second push spills it. A held
  // path isn't measured until then either, so the overlong one is accepted first and fails the
  // next push, with the general message.
  const std::vector<Case> cases = {
      {"the file would pass its bytes", {.memory_entries = 1, .file_bytes = 8 + 64},
       numbered_files(2), "Copy plan exceeded its 0 GiB safety limit; no files were changed"},
      {"a held entry would pass the bytes when spilled", {.memory_entries = 1, .file_bytes = 8 + 10},
       numbered_files(2), "Copy plan exceeded its safety limit; no files were changed"},
      {"a held path too long to encode when spilled", {.memory_entries = 1},
       {file_entry(too_long, "/t"), file_entry("/s", "/t")},
       "Copy plan exceeded its safety limit; no files were changed"},
      {"a path too long to encode on disk", {.memory_entries = 0},
       {file_entry("/s", "/t"), file_entry("/s", too_long)},
       "Copy plan contains a path that is too long to encode"},
  };
  for (const Case& c : cases) {
    {
      // The inner block ends the writer before the sessions are counted, since a refused writer
      // may still own one.
      CopyPlanWriter writer(root(), counter_, c.limits);
      for (std::size_t at = 0; at + 1 < c.entries.size(); ++at)
        ASSERT_EQ(result_text(writer.push_entry(c.entries[at])), "ok") << c.what;
      // An EXPECT, so that the check for leftover sessions still runs when the text differs.
      EXPECT_EQ(result_text(writer.push_entry(c.entries.back())), c.failure) << c.what;
    }
    EXPECT_EQ(sessions(), std::vector<std::string>{}) << c.what;
  }
}

}  // namespace
}  // namespace tx::copyplan::test
