// What a copy by token checks again before it reads a spilled plan: the
// plans root and the session are still private folders and not links, the
// manifest is still a regular file, and every planned destination still lies
// below the folder the copy was asked to copy into. Each refusal comes
// before anything is written, and the command still answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>

#include "copyplan/copy_fixture.h"
#include "copyplan/copy_plan_file_format.h"
#include "copyplan/planned_destination.h"
#include "platform/file_handle.h"

namespace tx::copyplan::test {
namespace {

using namespace std::chrono_literals;
using tx::test::names_in;
using tx::test::write_file;

TEST(PlannedDestination, IsBelowTheFolderComponentByComponent) {
  struct Case {
    std::string_view destination;
    std::string_view path;
    bool below;
  };
  const Case cases[] = {
      {"/d", "/d/a", true},
      {"/d", "/d/a/b.txt", true},
      {"/d/", "/d/a", true},
      {"/", "/a", true},
      {"/d", "/d/..a/.b", true},
      {"/d", "/d", false},
      {"/d", "/d/", false},
      {"/d", "/da/b", false},
      {"/d", "/e/a", false},
      {"/d", "/d//a", false},
      {"/d", "/d/a/", false},
      {"/d", "/d/./a", false},
      {"/d", "/d/a/.", false},
      {"/d", "/d/..", false},
      {"/d", "/d/t/../../outside", false},
      {"/d", "a", false},
      {"/", "//a", false},
      {"/d", std::string_view("/d/\0x", 5), false},
      {"/d", std::string_view("/d/a\0/../x", 10), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_below_destination(c.destination, c.path), c.below) << c.destination << " " << c.path;
  }
}

// A preflight of a small folder whose plan spills into a session at once.
class PlannedCopyRechecks : public ::testing::Test, public CopyWorld {
 public:
  PlannedCopyRechecks() : CopyWorld({.memory_entries = 2}) {
    fs::create_directories(tree());
    for (int n = 0; n < 3; ++n) write_file(tree() / fmt::format("f{}", n), "data");
    const std::string planned = run("preflight_local_copy_v2", args());
    EXPECT_TRUE(planned.starts_with("ok ")) << planned;
    const auto sessions = names_in(plans());
    EXPECT_EQ(sessions.size(), 1u);
    if (!sessions.empty()) session_ = plans() / sessions.front();
  }

  fs::path tree() const { return source() / "tree"; }
  const fs::path& session() const { return session_; }
  fs::path manifest() const { return session_ / "manifest.bin"; }
  json::Value args() { return copy_args({tree()}, destination()); }
  void start_by_token() {
    json::Value by_token = args();
    by_token["preflightToken"] = fmt::format("tx-copy-plan-{}-1", ::getpid());
    start(by_token);
  }

 private:
  fs::path session_;
};

// Every entry of the manifest as it is now.
std::vector<CopyPlanEntry> entries_of(const fs::path& manifest) {
  PlanFileInput in(platform::FileHandle(::open(manifest.c_str(), O_RDONLY | O_CLOEXEC)));
  EXPECT_TRUE(read_plan_magic(in));
  std::vector<CopyPlanEntry> entries;
  while (auto entry = read_plan_entry(in)) entries.push_back(std::move(*entry));
  return entries;
}

void rewrite(const fs::path& manifest, const std::vector<CopyPlanEntry>& entries) {
  PlanFileOutput out(platform::FileHandle(::open(manifest.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)));
  ASSERT_TRUE(write_plan_magic(out));
  for (const CopyPlanEntry& entry : entries) ASSERT_TRUE(write_plan_entry(out, *encode_plan_entry(entry)));
  ASSERT_TRUE(out.finish());
}

TEST_F(PlannedCopyRechecks, ADestinationRewrittenToLeaveTheFolderRefusesTheWholeCopy) {
  std::vector<CopyPlanEntry> entries = entries_of(manifest());
  ASSERT_EQ(entries.size(), 5u);  // the folder's start, three files, its end
  // The last file, so that a run that checked only as it went would already
  // have copied the others.
  const std::string escaping = (destination() / "tree" / ".." / ".." / "outside").string();
  entries[3].destination = escaping;
  rewrite(manifest(), entries);

  start_by_token();
  EXPECT_EQ(reply(), "err Copy plan names a destination outside the copy's destination: " + escaping);
  EXPECT_FALSE(fs::exists(root() / "outside"));
  EXPECT_TRUE(fs::is_empty(destination()));
  EXPECT_TRUE(names_in(plans()).empty());  // the refused plan's session is gone
}

TEST_F(PlannedCopyRechecks, AManifestReplacedByAFifoIsRefusedAtOnce) {
  fs::remove(manifest());
  ASSERT_EQ(::mkfifo(manifest().c_str(), 0600), 0);
  start_by_token();
  const std::string answer = reply(1s);
  // A reader that waits for a writer is let go, so the test ends either way.
  platform::FileHandle release(::open(manifest().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  release.reset();
  EXPECT_EQ(answer, "err Failed to reopen copy plan: Not a regular file");
  EXPECT_TRUE(fs::is_empty(destination()));
  // The command's side keeps answering.
  EXPECT_TRUE(run("preflight_local_copy_v2", args()).starts_with("ok "));
}

struct TamperCase {
  std::string name;
  std::function<void(PlannedCopyRechecks&)> tamper;
  friend void PrintTo(const TamperCase& c, std::ostream* out) { *out << c.name; }
};

class PlannedCopyFolders : public PlannedCopyRechecks, public ::testing::WithParamInterface<TamperCase> {};

// The session, moved aside into a private folder of its own that a link
// then stands in for: its manifest is whole, only its place is not.
void session_behind_a_link(PlannedCopyRechecks& w) {
  fs::create_directories(w.root() / "aside");
  fs::permissions(w.root() / "aside", fs::perms::owner_all);
  fs::rename(w.session(), w.root() / "aside" / "session");
  fs::create_directory_symlink(w.root() / "aside" / "session", w.session());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlannedCopyFolders,
    ::testing::Values(
        TamperCase{"PlansRootOpenToAll", [](PlannedCopyRechecks& w) { fs::permissions(w.plans(), fs::perms::all); }},
        TamperCase{"SessionOpenToAll", [](PlannedCopyRechecks& w) { fs::permissions(w.session(), fs::perms::all); }},
        TamperCase{"SessionWritableByItsGroup",
                   [](PlannedCopyRechecks& w) {
                     fs::permissions(w.session(), fs::perms::group_write, fs::perm_options::add);
                   }},
        TamperCase{"SessionReplacedByALink", session_behind_a_link},
        TamperCase{"PlansRootReplacedByALink",
                   [](PlannedCopyRechecks& w) {
                     fs::rename(w.plans(), w.root() / "plans" / "aside");
                     fs::create_directory_symlink(w.root() / "plans" / "aside", w.plans());
                   }}),
    [](const auto& info) { return info.param.name; });

TEST_P(PlannedCopyFolders, RefuseTheCopyBeforeAnythingIsWritten) {
  GetParam().tamper(*this);
  start_by_token();
  EXPECT_EQ(reply(), "err Copy plan directory is not a private local directory");
  EXPECT_TRUE(fs::is_empty(destination()));
  EXPECT_EQ(planning().stored_count(), 0u);
  EXPECT_FALSE(registry_.get_operation_control("copy-1").has_value());
  if (GetParam().name == "SessionReplacedByALink") {
    // Releasing the refused plan removed neither the link's target nor its file.
    EXPECT_EQ(names_in(root() / "aside" / "session"), std::vector<std::string>{"manifest.bin"});
  }
}

}  // namespace
}  // namespace tx::copyplan::test
