// `preflight_local_copy_v2` and what follows it: the counts of a reviewed
// copy, the refusals before anything is planned or registered, the copy
// started by its token (once), and the cancel and invalidation that drop
// the stored plan.
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "copyplan/copy_fixture.h"
#include "copyplan/copy_preflight.h"

namespace tx::copyplan::test {
namespace {

using tx::test::read_file;
using tx::test::write_file;

// Keys in `extra` are applied last, so they add to the defaults or replace them. The default
// operation id is "copy-1", the one registered() looks for.
json::Value preflight_args(const std::vector<std::string>& sources, const std::string& destination,
                           json::Value extra = json::Value::object()) {
  json::Value args = {{"sources", sources}, {"destination", destination}, {"opId", "copy-1"}};
  for (auto& [key, value] : extra.items()) args[key] = value;
  return args;
}

// Tokens carry the process id and a number that starts at 1 in each test and goes up with each
// successful preflight. The tests can therefore predict them without parsing the reply.
std::string token(std::uint64_t n) { return fmt::format("tx-copy-plan-{}-{}", ::getpid(), n); }

// The helpers are public because the case tables below call them from lambdas through a
// Preflight&.
class Preflight : public ::testing::Test, public CopyWorld {
 public:
  std::string preflight(const std::vector<std::string>& sources,
                        json::Value extra = json::Value::object()) {
    return run("preflight_local_copy_v2", preflight_args(sources, destination(), std::move(extra)));
  }
  std::string src(std::string_view name) const { return (source() / name).string(); }
  // The copy by token, answered in full.
  std::string copy_by_token(const std::vector<std::string>& sources, const std::string& with,
                            json::Value extra = json::Value::object()) {
    // Builds the same arguments as preflight() and adds the token, so the two requests match
    // unless the caller passes something different.
    json::Value args = preflight_args(sources, destination(), std::move(extra));
    args["preflightToken"] = with;
    start(args);
    return reply();
  }
  // Tells whether the operation id is still taken. A successful preflight keeps its id registered
  // until a copy claims it or a cancel releases it.
  bool registered(const std::string& id = "copy-1") {
    return registry_.get_operation_control(id).has_value();
  }
};

struct CountCase {
  std::string name;
  // Runs against the source folder of the test's own world, which doesn't exist yet when the table
  // is built.
  std::function<void(const fs::path&)> make;  // builds "item" in the source folder
  std::string counts;                         // items, bytes, folders
};

class PreflightCounts : public ::testing::TestWithParam<CountCase>, public CopyWorld {};

TEST_P(PreflightCounts, AreThePlansAndNothingIsWritten) {
  GetParam().make(source());
  const std::string reply = run("preflight_local_copy_v2",
                                preflight_args({(source() / "item").string()}, destination()));
  // Compares the complete reply, so an added or reordered field fails here too. The doubled braces
  // are fmt's way to write a single one.
  EXPECT_EQ(reply, fmt::format(R"(ok {{"token":"{}",{}}})", token(1), GetParam().counts));
  EXPECT_TRUE(fs::is_empty(destination()));
  const auto control = registry_.get_operation_control("copy-1");
  ASSERT_TRUE(control);
  // The id stays registered after the reply, marked as held by the preflight, so that the copy can
  // take it over later.
  EXPECT_TRUE(control->held_by_preflight().load());
  EXPECT_TRUE(payloads("op-start").empty());  // a preflight sends no events
}

// The selected item counts itself, a folder included, and the bytes are those of the files and
// links below it. A source that is gone is still counted as one item of no bytes; preflight
// doesn't refuse it.
INSTANTIATE_TEST_SUITE_P(
    Table, PreflightCounts,
    ::testing::Values(
        CountCase{"OneFile", [](const fs::path& s) { write_file(s / "item", "0123456789"); },
                  R"("items":1,"bytes":10,"folders":0)"},
        CountCase{"AnEmptyFolder", [](const fs::path& s) { fs::create_directories(s / "item"); },
                  R"("items":1,"bytes":0,"folders":1)"},
        CountCase{"AFolderWithAFileAndAnEmptyFolder",
                  [](const fs::path& s) {
                    // Three items: "item", "empty" and "f". Two of them are folders, and the five
                    // bytes come from "f".
                    fs::create_directories(s / "item" / "empty");
                    write_file(s / "item" / "f", "12345");
                  },
                  R"("items":3,"bytes":5,"folders":2)"},
        // A link inside a folder counts its own size, a selected one nothing.
        CountCase{"AFolderWithALink",
                  [](const fs::path& s) {
                    // The size of a link is the length of its target text, so "abc" adds three
                    // bytes. The target doesn't have to exist.
                    fs::create_directories(s / "item");
                    fs::create_symlink("abc", s / "item" / "link");
                  },
                  R"("items":2,"bytes":3,"folders":1)"},
        CountCase{"ALinkToAFolder",
                  [](const fs::path& s) {
                    // The link is the selected item and isn't followed, so the five bytes in
                    // "real" stay out of the count.
                    fs::create_directories(s / "real");
                    write_file(s / "real" / "f", "12345");
                    fs::create_symlink(s / "real", s / "item");
                  },
                  R"("items":1,"bytes":0,"folders":0)"},
        CountCase{"ASourceThatIsGone", [](const fs::path&) {}, R"("items":1,"bytes":0,"folders":0)"}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  // A function and not a value, because the paths lie in a temporary folder that exists just while
  // the test runs.
  std::function<json::Value(Preflight&)> args;
  std::string reply;
};

// Preflight already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class PreflightRefusals : public Preflight, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PreflightRefusals, LeaveNothingRegisteredStoredOrWritten) {
  fs::create_directories(source() / "tree" / "sub");
  write_file(source() / "a.txt", "a");
  // Both links sit outside the source folder and lead back into it, so the overlap with the
  // sources can't be seen from the text of the destination path.
  fs::create_symlink(source() / "tree" / "sub", root() / "into-sub");
  fs::create_symlink(source(), root() / "alias-of-source");
  EXPECT_EQ(run("preflight_local_copy_v2", GetParam().args(*this)), GetParam().reply);
  EXPECT_FALSE(registered());
  EXPECT_EQ(planning().stored_count(), 0u);
  EXPECT_TRUE(fs::is_empty(destination()));
  // The plans folder may be missing or empty; either way no session was left behind.
  EXPECT_FALSE(fs::exists(plans()) && !fs::is_empty(plans()));
}

// Uses the world's ordinary destination; the cases about overlapping paths call preflight_args
// directly to choose their own.
json::Value with(Preflight& w, std::vector<std::string> sources, json::Value extra = json::Value::object()) {
  return preflight_args(sources, w.destination().string(), std::move(extra));
}

// A parent step is refused outright in a source but resolved in a destination: "tree/sub/.." is
// "tree" itself, which counts as inside the selected folder. The same-item check also covers a
// copy-as name equal to the source's own name. The name with a zero byte is given its length of 3,
// because a plain literal would end after "a".
INSTANTIATE_TEST_SUITE_P(
    Table, PreflightRefusals,
    ::testing::Values(
        RefusalCase{"NoOpId", [](Preflight& w) { json::Value a = with(w, {w.src("a.txt")}); a.erase("opId"); return a; },
                    "err invalid args `opId` for command `preflight_local_copy_v2`: command preflight_local_copy_v2 missing required key opId"},
        RefusalCase{"ParentStep", [](Preflight& w) { return with(w, {w.src("tree/..")}); },
                    "err Parent-directory navigation entries cannot be used in file operations"},
        RefusalCase{"NoSources", [](Preflight& w) { return with(w, {}); },
                    "err Copy was not started: select at least one local item"},
        RefusalCase{"ShellNamespace", [](Preflight& w) { return with(w, {"::{20D04FE0}"}); },
                    "err Copy preflight is available only for regular local Windows paths"},
        RefusalCase{"ProviderDestination", [](Preflight& w) { return preflight_args({w.src("a.txt")}, "sftp://host/x"); },
                    "err Copy preflight is available only for regular local Windows paths"},
        RefusalCase{"RootHasNoName", [](Preflight& w) { return with(w, {"/"}); },
                    "err Copy was not started: a selected source has no usable name"},
        RefusalCase{"IntoItsOwnFolder", [](Preflight& w) { return preflight_args({w.src("a.txt")}, w.source().string()); },
                    "err Copy was not started: source and destination are the same item"},
        RefusalCase{"IntoItsOwnFolderThroughALink",
                    [](Preflight& w) { return preflight_args({w.src("a.txt")}, (w.root() / "alias-of-source").string()); },
                    "err Copy was not started: source and destination are the same item"},
        RefusalCase{"CopyAsItsOwnName",
                    [](Preflight& w) { return preflight_args({w.src("a.txt")}, w.source().string(), {{"copyAsName", "a.txt"}}); },
                    "err Copy was not started: source and destination are the same item"},
        RefusalCase{"IntoItsOwnSubtreeThroughALink",
                    [](Preflight& w) { return preflight_args({w.src("tree")}, (w.root() / "into-sub").string()); },
                    "err Copy was not started: destination is inside a selected source folder"},
        RefusalCase{"IntoItsOwnSubtreeByAParentStep",
                    [](Preflight& w) { return preflight_args({w.src("tree")}, w.src("tree/sub/..")); },
                    "err Copy was not started: destination is inside a selected source folder"},
        RefusalCase{"CopyAsParent", [](Preflight& w) { return with(w, {w.src("a.txt")}, {{"copyAsName", ".."}}); },
                    "err Invalid copy name"},
        RefusalCase{"CopyAsAPathOut", [](Preflight& w) { return with(w, {w.src("a.txt")}, {{"copyAsName", "../x"}}); },
                    "err Invalid copy name"},
        RefusalCase{"CopyAsAnAbsolutePath", [](Preflight& w) { return with(w, {w.src("a.txt")}, {{"copyAsName", "/etc/x"}}); },
                    "err Invalid copy name"},
        RefusalCase{"CopyAsEmpty", [](Preflight& w) { return with(w, {w.src("a.txt")}, {{"copyAsName", ""}}); },
                    "err Invalid copy name"},
        RefusalCase{"CopyAsWithNul",
                    [](Preflight& w) { return with(w, {w.src("a.txt")}, {{"copyAsName", std::string("a\0b", 3)}}); },
                    "err Invalid copy name"}),
    [](const auto& info) { return info.param.name; });

// Covers both sides of the copy-as name: it has to match between preflight and copy for a single
// source, and it has no effect when two are selected.
TEST_F(Preflight, ACopyAsNameNamesTheOneSourceAndIsIgnoredForTwo) {
  write_file(source() / "a.txt", "a");
  write_file(source() / "b.txt", "bb");
  // Backslashes and colons are ordinary characters of a name here.
  ASSERT_TRUE(preflight({src("a.txt")}, {{"copyAsName", "c:\\d"}}).starts_with("ok "));
  // This command spells the request differently, with "source" and "newName" in place of "sources"
  // and "copyAsName", yet it has to match the plan that the preflight stored.
  start({{"source", src("a.txt")}, {"destination", destination().string()}, {"newName", "c:\\d"},
         {"opId", "copy-1"}, {"preflightToken", token(1)}},
        "copy_item_as_v2");
  EXPECT_EQ(outcome_of(reply())["message"], "Copied 1 item(s)");
  EXPECT_EQ(read_file(destination() / "c:\\d"), "a");

  // "../x" is refused as an invalid name for a single source, so a successful reply here shows
  // that the name isn't even checked for two.
  json::Value two = preflight_args({src("a.txt"), src("b.txt")}, destination(), {{"copyAsName", "../x"}});
  two["opId"] = "copy-2";
  EXPECT_EQ(run("preflight_local_copy_v2", two),
            fmt::format(R"(ok {{"token":"{}","items":2,"bytes":3,"folders":0}})", token(2)));
}

// A selected link is copied as a link, so nothing under its target is walked and the copy can't
// descend into its own output. The same destination is refused when "tree" itself is selected.
TEST_F(Preflight, ALinkedSourceNeverRefusesADestinationInsideItsTarget) {
  fs::create_directories(source() / "tree" / "sub");
  fs::create_symlink(source() / "tree", source() / "link");
  // One item of zero bytes, as for a link that was not followed.
  EXPECT_EQ(run("preflight_local_copy_v2", preflight_args({src("link")}, src("tree/sub"))),
            fmt::format(R"(ok {{"token":"{}","items":1,"bytes":0,"folders":0}})", token(1)));
}

TEST_F(Preflight, TheCopyByTokenRunsThePlanOnceAndClaimsThePreflightsId) {
  fs::create_directories(source() / "tree");
  write_file(source() / "tree" / "f", "data");
  ASSERT_TRUE(preflight({src("tree")}).starts_with("ok "));
  const std::string first = copy_by_token({src("tree")}, token(1));
  EXPECT_EQ(outcome_of(first)["message"], "Copied 2 item(s)");
  EXPECT_EQ(read_file(destination() / "tree" / "f"), "data");
  EXPECT_FALSE(registered());  // the copy took the id over and ended it
  // Starting the copy takes the plan out of the store, so the same token finds nothing the second
  // time, although the first run succeeded.
  EXPECT_EQ(copy_by_token({src("tree")}, token(1)),
            "err Copy was not started: the preflight plan is no longer valid. Review the copy again.");
}

struct ChangeCase {
  std::string name;
  // Runs after the preflight, so a case can also change the disk or cancel the operation before it
  // returns the arguments.
  std::function<json::Value(Preflight&)> copy_args;  // the copy after a preflight of a.txt, b.txt
  std::string reply;
};

// Takes its parameter through WithParamInterface for the same reason as PreflightRefusals.
class PreflightChanges : public Preflight, public ::testing::WithParamInterface<ChangeCase> {};

// A refused start has to use up the plan and release the id. Otherwise a client could retry a
// token whose review no longer fits, or find its operation id still taken.
TEST_P(PreflightChanges, RefuseTheCopyAndUseUpTheToken) {
  write_file(source() / "a.txt", "a");
  write_file(source() / "b.txt", "b");
  ASSERT_TRUE(preflight({src("a.txt"), src("b.txt")}).starts_with("ok "));
  json::Value args = GetParam().copy_args(*this);
  // Added here for all the cases, so a table entry describes just what differs from the reviewed
  // copy.
  args["preflightToken"] = token(1);
  start(args);
  EXPECT_EQ(reply(), GetParam().reply);
  // The named case puts a file into the destination itself, so the folder can't be empty there.
  EXPECT_TRUE(fs::is_empty(destination()) || GetParam().name == "DestinationGainedAnItem");
  EXPECT_EQ(planning().stored_count(), 0u);  // refused or not, the token is used up
  EXPECT_FALSE(registered());
}

// Given when the request differs from the reviewed one. A destination that changed on disk while
// the request stayed the same has its own text, in the table below.
constexpr std::string_view kChanged =
    "err Copy was not started: selection or destination changed after preflight. Review the copy again.";

// Sources are compared as text and in order: "//b.txt" names the same file as "/b.txt" and is
// still refused. So a client has to send back the exact strings it used for the preflight.
INSTANTIATE_TEST_SUITE_P(
    Table, PreflightChanges,
    ::testing::Values(
        ChangeCase{"OtherOrder", [](Preflight& w) { return with(w, {w.src("b.txt"), w.src("a.txt")}); },
                   std::string(kChanged)},
        ChangeCase{"OneSourceLess", [](Preflight& w) { return with(w, {w.src("a.txt")}); }, std::string(kChanged)},
        ChangeCase{"OtherSpellingOfASource",
                   [](Preflight& w) { return with(w, {w.src("a.txt"), w.source().string() + "//b.txt"}); },
                   std::string(kChanged)},
        ChangeCase{"OtherDestination",
                   [](Preflight& w) { return preflight_args({w.src("a.txt"), w.src("b.txt")}, (w.root() / "elsewhere").string()); },
                   std::string(kChanged)},
        ChangeCase{"DestinationGainedAnItem",
                   [](Preflight& w) {
                     // The folder's last-write time moves with it.
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     // The pause before this write puts it at a later timestamp than the preflight
                     // saw, as file system clocks can be coarse and two quick writes may share one
                     // time.
                     write_file(w.destination() / "new", "n");
                     return with(w, {w.src("a.txt"), w.src("b.txt")});
                   },
                   "err Copy was not started: destination changed after preflight. Review the copy again."},
        ChangeCase{"PreflightCancelledWithoutItsToken",
                   [](Preflight& w) {
                     // Without the token the cancel reaches the operation but not the stored plan,
                     // so the token is still found, which is why the reply isn't the one for an
                     // unknown token.
                     EXPECT_EQ(w.run("cancel_local_copy_preflight_v2", {{"opId", "copy-1"}}), "ok null");
                     json::Value args = with(w, {w.src("a.txt"), w.src("b.txt")});
                     // The copy uses an id that was not cancelled, so the refusal has to come from
                     // the preflight's own operation.
                     args["opId"] = "copy-2";
                     return args;
                   },
                   "err Operation cancelled"}),
    [](const auto& info) { return info.param.name; });

// The presence of a name counts, not just its effect: in the second half "a.txt" is the name the
// file would get anyway.
TEST_F(Preflight, ACopyAsNameGivenOnlyOnOneSideCountsAsAChange) {
  write_file(source() / "a.txt", "a");
  ASSERT_TRUE(preflight({src("a.txt")}, {{"copyAsName", "new.txt"}}).starts_with("ok "));
  EXPECT_EQ(copy_by_token({src("a.txt")}, token(1)), kChanged);
  ASSERT_TRUE(preflight({src("a.txt")}).starts_with("ok "));
  // The operation id "copy-1" and the second token show that the refused start before it released
  // the id for a new preflight.
  json::Value as = {{"source", src("a.txt")}, {"destination", destination().string()},
                    {"newName", "a.txt"}, {"opId", "copy-1"}, {"preflightToken", token(2)}};
  start(as, "copy_item_as_v2");
  EXPECT_EQ(reply(), kChanged);
}

// The store of plans and the registry of operations are separate. Invalidating by token touches
// the first, cancelling by id and token touches both.
TEST_F(Preflight, CancelAndInvalidateDropThePlanAndOnlyTheCancelReleasesTheId) {
  write_file(source() / "a.txt", "a");
  ASSERT_TRUE(preflight({src("a.txt")}).starts_with("ok "));
  EXPECT_EQ(run("invalidate_local_copy_preflight_v2", {{"token", token(1)}}), "ok null");
  EXPECT_EQ(planning().stored_count(), 0u);
  EXPECT_TRUE(registered());

  // The plan is already gone, and the cancel still has to release the id and answer without an
  // error.
  EXPECT_EQ(run("cancel_local_copy_preflight_v2", {{"opId", "copy-1"}, {"token", token(1)}}), "ok null");
  EXPECT_FALSE(registered());

  // The same cancel with the plan still stored: one call clears both the plan and the id.
  ASSERT_TRUE(preflight({src("a.txt")}).starts_with("ok "));
  EXPECT_EQ(run("cancel_local_copy_preflight_v2", {{"opId", "copy-1"}, {"token", token(2)}}), "ok null");
  EXPECT_EQ(planning().stored_count(), 0u);
  EXPECT_FALSE(registered());

  // Unknown ids and tokens change nothing.
  ASSERT_TRUE(preflight({src("a.txt")}).starts_with("ok "));
  // Unknown values get the same "ok null" as known ones, so the reply doesn't tell a caller
  // whether anything was dropped; the two checks below do.
  EXPECT_EQ(run("cancel_local_copy_preflight_v2", {{"opId", "other"}, {"token", "tx-copy-plan-0-0"}}), "ok null");
  EXPECT_EQ(run("invalidate_local_copy_preflight_v2", {{"token", "tx-copy-plan-0-0"}}), "ok null");
  EXPECT_EQ(planning().stored_count(), 1u);
  EXPECT_TRUE(registered());
  // Being registered isn't enough, since a cancelled operation could still be in the registry; its
  // flag has to be clear as well.
  EXPECT_FALSE(registry_.get_operation_control("copy-1")->cancelled().load());
}

// A plan past the in-memory limit lives in a plan session until the copy
// that uses it ends; the run reads it back and writes every name byte for
// byte, also one that is not UTF-8, and makes folders with their own modes.
class SpilledPreflight : public ::testing::Test, public CopyWorld {
 public:
  // Two entries stay in memory and the third one spills, so a small tree is enough to get a plan
  // file.
  SpilledPreflight() : CopyWorld({.memory_entries = 2}) {}
};

TEST_F(SpilledPreflight, TheSessionDrivesTheCopyAndGoesWithIt) {
  const fs::path tree = source() / "tree";
  // The bytes FF and FE can't occur in UTF-8, so this name has to pass through the escaped form in
  // the plan file and come back unchanged.
  const std::string odd = "odd-\xff\xfe.bin";
  fs::create_directories(tree / "sub");
  write_file(tree / odd, "raw");
  // f0 to f4 are 0 to 4 bytes long, which makes 10 bytes; with the 3 of "raw" that gives 13. The
  // eight items are the two folders, the odd file and these five.
  for (int n = 0; n < 5; ++n) write_file(tree / "sub" / fmt::format("f{}", n), std::string(n, 'x'));
  ::chmod((tree / "sub").c_str(), 0750);
  json::Value args = preflight_args({tree.string()}, destination().string());
  EXPECT_EQ(run("preflight_local_copy_v2", args),
            fmt::format(R"(ok {{"token":"{}","items":8,"bytes":13,"folders":2}})", token(1)));
  const auto sessions = tx::test::names_in(plans());
  // The session is there after the reply, because the stored plan owns it until the copy uses it.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(mode_of(plans() / sessions.front()), 0700u);
  EXPECT_EQ(mode_of(plans() / sessions.front() / "manifest.bin"), 0600u);

  args["preflightToken"] = token(1);
  start(args);
  EXPECT_EQ(outcome_of(reply())["message"], "Copied 8 item(s)");
  EXPECT_EQ(read_file(destination() / "tree" / odd), "raw");
  EXPECT_EQ(read_file(destination() / "tree" / "sub" / "f4"), "xxxx");
  // 0750 differs from the 0755 a new folder gets under the common umask 022, so the mode must have
  // come from the source folder.
  EXPECT_EQ(mode_of(destination() / "tree" / "sub"), 0750u);
  // The copy has ended, and the plan it took over has deleted its session.
  EXPECT_TRUE(tx::test::names_in(plans()).empty());
}

// Two ways for a plan file to be left without copying everything in it: a start that is refused,
// and a folder the user skips. In both the session has to be gone afterwards.
TEST_F(SpilledPreflight, ARefusedStartAndASkippedFolderReadThePlanFileToItsEnd) {
  const fs::path tree = source() / "tree";
  fs::create_directories(tree / "sub");
  for (int n = 0; n < 4; ++n) write_file(tree / "sub" / fmt::format("f{}", n), "x");
  write_file(tree / "last", "last");
  ASSERT_TRUE(run("preflight_local_copy_v2", preflight_args({tree.string()}, destination().string()))
                  .starts_with("ok "));
  // The preflight was for destination() and this request names root(), so the start is refused
  // before anything is copied.
  json::Value changed = copy_args({tree}, root());
  changed["preflightToken"] = token(1);
  start(changed);
  EXPECT_EQ(reply(), kChanged);
  EXPECT_TRUE(tx::test::names_in(plans()).empty());  // the refused start released its session

  // A file where the folder "sub" goes: skipping it skips its subtree.
  fs::create_directories(destination() / "tree");
  // Put in place before the second preflight. Creating "tree" in the destination afterwards would
  // change that folder's last-write time, and the start would be refused before it could ask.
  write_file(destination() / "tree" / "sub", "in the way");
  ASSERT_TRUE(run("preflight_local_copy_v2", preflight_args({tree.string()}, destination().string()))
                  .starts_with("ok "));
  json::Value args = copy_args({tree}, destination());
  args["preflightToken"] = token(2);
  start(args);
  // The first question must be about the file that blocks the folder. The copy waits here until
  // answer() replies.
  EXPECT_NE(question(1).find("sub"), std::string::npos);
  answer("skip");
  const json::Value outcome = outcome_of(reply());
  // The plan holds the four files of "sub" and its end as entries of their own. The run has to
  // pass over them without copying and still handle what belongs to "tree", so "last" has to
  // arrive.
  EXPECT_EQ(outcome["files_processed"], 2);  // "tree" and "last"
  EXPECT_EQ(read_file(destination() / "tree" / "last"), "last");
  EXPECT_TRUE(tx::test::names_in(plans()).empty());
}

TEST_F(SpilledPreflight, ACancelledScanLeavesNoSession) {
  const fs::path tree = source() / "tree";
  fs::create_directories(tree);
  // Enough entries to keep the scan busy after the spill at the third one, which leaves the
  // canceller time to act before the scan is done.
  for (int n = 0; n < 20'000; ++n) write_file(tree / std::to_string(n), "");
  operations::OperationControl control;
  // Cancels once the scan has spilled, while it still walks the folder.
  std::jthread canceller([&](std::stop_token stop) {
    // The first session in the plans folder is the sign that the scan has spilled. The stop token
    // ends the wait if the scan returns without that being seen, so that join() can't hang.
    while (!stop.stop_requested() && !(fs::exists(plans()) && !fs::is_empty(plans()))) {
      std::this_thread::yield();
    }
    // Also reached after a stop request, when the scan has already returned and the flag has no
    // more effect on it.
    control.cancel();
  });
  // Called directly and not through the command, because the test needs to hold the control that
  // the other thread cancels.
  auto planned = run_copy_preflight(planning(), {{tree.string()}, destination().string()}, control);
  canceller.request_stop();
  // Joined before the checks, so the other thread no longer looks at the plans folder or the
  // control while they run.
  canceller.join();
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().text(), "Copy was not started: planning was cancelled");
  // The partly written session belonged to the scan and has to go with it; no token was handed out
  // that could drop it later.
  EXPECT_TRUE(tx::test::names_in(plans()).empty());
  EXPECT_EQ(planning().stored_count(), 0u);
}

}  // namespace
}  // namespace tx::copyplan::test
