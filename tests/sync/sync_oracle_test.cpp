// The comparison against two tools that compare trees by themselves, on
// generated trees: the files rsync would transfer or delete are exactly the
// rows that are not "equal", and diff names the same one-sided and
// file-against-folder items.
#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include "sync_fixture.h"
#include "test_support/subprocess.h"

namespace tx::sync_test {
namespace {

namespace fsys = std::filesystem;
// A whole second, and every offset added to it is whole seconds too, so no fraction of a second
// can make the tools disagree.
constexpr std::int64_t kOracleTime = 1'600'000'000'000;

// Records a failure but still returns the path, so the caller goes on and its check of the exit
// code ends the test.
std::string require_tool(const char* path) {
  if (!fsys::exists(path)) {
    ADD_FAILURE() << path << " is missing: scripts/setup installs it";
  }
  return path;
}

// Empty lines are dropped, so every returned line has text to match a prefix against.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A test calls generate() first, then compare(), and only then runs the outside tool, so both
// judge the same untouched trees.
class SyncOracleTest : public SyncFixture {
 protected:
  // Folders d0..d4 with nested e0..e2; each file is copied, resized, moved
  // by 0, 3 or 10 s, renamed, or left on one side; a few names are a file on
  // one side and a folder on the other.
  void generate(unsigned seed) {
    // The standard fixes the numbers mt19937 gives for a seed, and they are reduced with % instead
    // of a library distribution, whose results may differ between platforms. Each file draws size,
    // time and case in that order; another draw in between would change the whole tree after it.
    std::mt19937 random(seed);
    for (int d = 0; d < 5; ++d) {
      for (int e = 0; e < 3; ++e) {
        for (int f = 0; f < 12; ++f) {
          const auto rel = fmt::format("d{}/e{}/f{}.dat", d, e, f);
          const std::size_t size = 1 + random() % 200;
          const std::int64_t time = kOracleTime + static_cast<std::int64_t>(random() % 1000) * 1000;
          make_file(left_ / rel, size, time);
          switch (random() % 7) {
            case 0: make_file(right_ / rel, size, time); break;
            case 1: make_file(right_ / rel, size + 1, time); break;
            // This shift and the 10 s one below keep the size, so only the time tells the sides
            // apart.
            case 2: make_file(right_ / rel, size, time + 3000); break;
            case 3: make_file(right_ / rel, size, time + 10'000); break;
            // A rename shows up as two one-sided files, one on each side.
            case 4: make_file(right_ / fmt::format("d{}/e{}/renamed{}.dat", d, e, f), size, time); break;
            case 5: break;  // only on the left
            default: make_file(right_ / rel, size, time); break;
          }
        }
      }
      // Nested on purpose: diff names only the top folder right-only, while rsync lists the file
      // y.dat inside it.
      make_file(right_ / fmt::format("d{}/right-only/x/y.dat", d), 5, kOracleTime);
    }
    // clash-a is a file on the left and a folder on the right; clash-b is the reverse, since the
    // tools report the two directions differently.
    make_file(left_ / "clash-a", 3, kOracleTime);
    make_file(right_ / "clash-a/inner", 3, kOracleTime);
    make_file(left_ / "clash-b/inner", 3, kOracleTime);
    make_file(right_ / "clash-b", 3, kOracleTime);
    make_file(left_ / "left-only/deep/z.dat", 3, kOracleTime);
  }
};

TEST_F(SyncOracleTest, RowsThatAreNotEqualAreWhatRsyncWouldTransferOrDelete) {
  generate(7);
  const auto session = compare(request());
  ASSERT_EQ(status(*session).phase, "complete");

  // -n makes it a dry run, so the trees stay as they were. The slash after the left root compares
  // its contents rather than the folder itself, and --delete adds the files found only on the
  // right.
  const auto rsync = test::run_process(require_tool("/usr/bin/rsync"),
                                       {"-an", "--delete", "--itemize-changes", left_.string() + "/",
                                        right_.string() + "/"},
                                       "");
  ASSERT_EQ(rsync.exit_code, 0) << rsync.err;
  std::set<std::string> listed;
  for (const auto& line : lines_of(rsync.out)) {
    std::string path;
    // An itemized line has 11 characters of codes and a space, and "*deleting" is padded to the
    // same width, so the path starts at 12 in both.
    if (line.starts_with(">f")) path = line.substr(12);
    if (line.starts_with("*deleting")) path = line.substr(12);
    if (!path.empty() && !path.ends_with("/")) listed.insert(path);
    // A right-side file that a left folder replaces is not itemized by
    // itself: the folder's "cd" line names it.
    if (line.starts_with("cd") && line.ends_with("/")) {
      // Cuts the 12 leading characters and the closing slash: "cd+++++++++ clash-b/" has 20
      // characters, and 20 - 13 = 7 gives "clash-b".
      const std::string folder = line.substr(12, line.size() - 13);
      // A left folder that is merely new also has a "cd" line; it is skipped because no file
      // stands in its place on the right.
      if (fsys::is_regular_file(right_ / folder)) listed.insert(folder);
    }
  }

  // The query counts an absent side as a folder, so a row stays only if a side that exists is a
  // file. One-sided folders drop out, and both clashes stay.
  std::set<std::string> ours;
  auto connection = open_sync_database(session->database_path).value();
  auto statement = connection
                       .prepare("SELECT rel FROM rows WHERE state<>'equal' AND "
                                "(COALESCE(left_is_dir,1)=0 OR COALESCE(right_is_dir,1)=0)")
                       .value();
  while (statement.step().value()) ours.insert(statement.text(0).value());
  // Without this, two empty sets would agree and the test would prove nothing.
  EXPECT_FALSE(ours.empty());
  std::vector<std::string> only_ours, only_rsync;
  // Taking the difference both ways prints the paths that disagree. The algorithm needs sorted
  // input, which std::set provides.
  std::ranges::set_difference(ours, listed, std::back_inserter(only_ours));
  std::ranges::set_difference(listed, ours, std::back_inserter(only_rsync));
  EXPECT_EQ(only_ours, std::vector<std::string>{});
  EXPECT_EQ(only_rsync, std::vector<std::string>{});
}

TEST_F(SyncOracleTest, DiffNamesTheSameOneSidedAndFileAgainstFolderItems) {
  generate(11);
  const auto session = compare(request());
  const auto found = rows(*session);
  const auto diff = test::run_process(require_tool("/usr/bin/diff"), {"-rq", left_.string(), right_.string()}, "");
  // diff exits with 0 for no differences and 1 for some; only higher values mean trouble.
  ASSERT_LE(diff.exit_code, 1) << diff.err;

  // Strips whichever root the path lies under, and gives an empty string for the root itself. The
  // added "/" keeps a folder whose name merely begins like a root from matching.
  const auto rel_of = [&](const std::string& path) {
    for (const auto& root : {left_.string(), right_.string()}) {
      if (path == root) return std::string();
      if (path.starts_with(root + "/")) return path.substr(root.size() + 1);
    }
    return path;
  };
  std::set<std::string> named;
  for (const auto& line : lines_of(diff.out)) {
    if (line.starts_with("Only in ")) {
      const auto colon = line.find(": ");
      // "Only in " is 8 characters, and the folder runs up to the colon. "Only in <right>/d0:
      // right-only" gives the folder <right>/d0 and the rel d0/right-only.
      const std::string folder = line.substr(8, colon - 8);
      const std::string parent = rel_of(folder);
      const std::string rel = parent.empty() ? line.substr(colon + 2) : parent + "/" + line.substr(colon + 2);
      const bool left_side = folder.starts_with(left_.string());
      // Stops here on a missing row, because at() on the next line would throw.
      ASSERT_TRUE(found.contains(rel)) << line;
      EXPECT_EQ(found.at(rel).state, left_side ? "unique-left" : "unique-right") << line;
      named.insert(rel);
    } else if (line.find(" while file ") != std::string::npos) {
      // The line reads "File X is a ... while file Y is a ...", so X starts at 5 and ends before "
      // is a ". Lines saying that two files differ match neither branch and are passed over.
      const std::string first = line.substr(5, line.find(" is a ") - 5);
      const std::string rel = rel_of(first);
      EXPECT_EQ(found.at(rel).state, "type-conflict") << line;
      named.insert(rel);
    }
  }
  // Every one-sided item whose folder is on both sides, and every clash.
  for (const auto& [rel, facts] : found) {
    const auto slash = rel.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    // diff does not descend into a one-sided or clashing folder, so items below one, such as
    // clash-a/inner, are not expected by name. The lookup relies on every parent folder having a
    // row of its own.
    const bool parent_shared = parent.empty() || found.at(parent).state == "equal";
    if ((facts.state == "unique-left" || facts.state == "unique-right") && parent_shared) {
      EXPECT_TRUE(named.contains(rel)) << rel;
    }
    if (facts.state == "type-conflict") {
      EXPECT_TRUE(named.contains(rel)) << rel;
    }
  }
}

}  // namespace
}  // namespace tx::sync_test
