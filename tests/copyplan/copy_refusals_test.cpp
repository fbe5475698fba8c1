// Copies refused before anything changes: each answer as the page gets it,
// and nothing written at the destination.
#include "copyplan/copy_fixture.h"

namespace tx::copyplan::test {
namespace {

using tx::test::write_file;

// One refused copy: how to ask for it and the exact reply. The arguments come from a function
// because the table is built before any fixture exists, when the folders' paths are not known yet.
// For the same reason the reply carries a placeholder.
struct CopyRefusalCase {
  std::string name;
  // Builds the sources and the destination in the fixture's folders.
  std::function<json::Value(CopyWorld&)> args;
  // The reply with "{root}" for the fixture's folder.
  std::string reply;
};

class CopyRefusals : public ::testing::TestWithParam<CopyRefusalCase>, public CopyWorld {};

// Fills in every placeholder, as some replies name two paths. The 6 is the length of "{root}". The
// search starts over after each replacement, so the loop ends only if the folder's own path
// doesn't contain that text.
std::string with_root(std::string text, const fs::path& root) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root.string());
  return text;
}

// Builds the reply of a copy that was understood but not started: it begins with "ok", yet success
// is false and completed_sources is null, not an empty list. Rows that begin with "err" have no
// such result at all. Both texts go in unescaped, so they must not need JSON escaping.
std::string refused(const std::string& message, const std::string& item) {
  return R"(ok {"completed_sources":null,"success":false,"message":")" + message +
         R"(","files_processed":0,"files_failed":1,"partial_success":false,"failed_items":[")" + item +
         R"("],"user_cancelled":false})";
}

TEST_P(CopyRefusals, NothingIsWritten) {
  fs::create_directories(source() / "tree" / "sub");
  write_file(source() / "tree" / "a.txt", "a");
  // The three links give other spellings of folders inside the source, so rows can aim a copy at
  // its own source by a path that doesn't look like it.
  fs::create_symlink(source() / "tree" / "sub", root() / "into-sub");
  fs::create_symlink(source() / "tree", root() / "alias-of-tree");
  fs::create_symlink(source(), root() / "alias-of-source");
  // The target is relative and is resolved from the link's own folder, so it leads to
  // source/tree/a.txt.
  fs::create_symlink("tree/a.txt", source() / "link");
  // Several rows copy into this folder and not into destination(), so it needs its own comparison;
  // an empty destination() would prove nothing for them.
  const auto before = tx::test::names_in(source() / "tree" / "sub");
  start(GetParam().args(*this));
  // The reply must come without any question being answered, since a refusal is final and not
  // something to choose about.
  EXPECT_EQ(reply(), with_root(GetParam().reply, root()));
  EXPECT_TRUE(fs::is_empty(destination()));
  EXPECT_EQ(tx::test::names_in(source() / "tree" / "sub"), before);
  // A refused copy must not stay registered under its id as a running operation.
  EXPECT_FALSE(registry_.get_operation_control("copy-1"));
}

json::Value args_of(std::vector<std::string> sources, std::string destination,
                    json::Value extra = json::Value::object()) {
  json::Value args = {{"sources", sources}, {"destination", destination}, {"opId", "copy-1"}};
  // Entries of extra are written last and win over the three set above.
  for (auto& [key, value] : extra.items()) args[key] = value;
  return args;
}

// A target is the destination plus the source's last name: copying tree into tree/sub gives
// tree/sub/tree, the path the refusal shows. Where the way leads through a link, the reply keeps
// the link's spelling, as in into-sub/tree, though the refusal depends on where the link leads.
// That holds even when the last folders don't exist yet, as with new/deeper below
// alias-of-source/tree.
INSTANTIATE_TEST_SUITE_P(
    Table, CopyRefusals,
    ::testing::Values(
        CopyRefusalCase{"ParentStepInASource",
                    [](CopyWorld& w) { return args_of({(w.source() / "tree/../tree").string()}, w.destination()); },
                    "err Parent-directory navigation entries cannot be used in file operations"},
        CopyRefusalCase{"ParentStepAfterABackslash",
                    [](CopyWorld& w) { return args_of({w.source().string() + "/x\\.."}, w.destination()); },
                    "err Parent-directory navigation entries cannot be used in file operations"},
        CopyRefusalCase{"ShellNamespaceSource",
                    [](CopyWorld& w) { return args_of({"::{20D04FE0}"}, w.destination()); },
                    refused("Copy was not started: Windows Shell namespace paths are not supported here",
                            "::{20D04FE0}: Open a filesystem folder or use a dedicated Shell operation.")},
        CopyRefusalCase{"ArchivePath",
                    [](CopyWorld& w) { return args_of({(w.source() / "a.zip::x").string()}, w.destination()); },
                    "err Native copy received an archive, device, or provider path; route it through its dedicated executor"},
        CopyRefusalCase{"ProviderDestination",
                    [](CopyWorld& w) { return args_of({(w.source() / "tree").string()}, "SFTP://host/x"); },
                    "err Native copy received an archive, device, or provider path; route it through its dedicated executor"},
        CopyRefusalCase{"RootAsSource",
                    [](CopyWorld& w) { return args_of({"/"}, w.destination()); },
                    refused("Invalid source path", "/: Invalid source path")},
        CopyRefusalCase{"IntoItsOwnFolder",
                    [](CopyWorld& w) { return args_of({(w.source() / "tree/a.txt").string()}, (w.source() / "tree").string()); },
                    refused("Source and destination are the same item",
                            "{root}/source/tree/a.txt: Source and destination are the same item")},
        CopyRefusalCase{"IntoItsOwnFolderThroughALink",
                    [](CopyWorld& w) { return args_of({(w.source() / "tree/a.txt").string()}, (w.root() / "alias-of-tree").string()); },
                    refused("Source and destination are the same item",
                            "{root}/source/tree/a.txt: Source and destination are the same item")},
        CopyRefusalCase{"IntoItsOwnSubtree",
                    [](CopyWorld& w) { return args_of({(w.source() / "tree").string()}, (w.source() / "tree/sub").string()); },
                    refused("Copy was not started: destination is inside a selected source folder",
                            "{root}/source/tree/sub/tree: choose a destination outside {root}/source/tree")},
        CopyRefusalCase{"IntoItsOwnSubtreeThroughALink",
                    [](CopyWorld& w) { return args_of({(w.source() / "tree").string()}, (w.root() / "into-sub").string()); },
                    refused("Copy was not started: destination is inside a selected source folder",
                            "{root}/into-sub/tree: choose a destination outside {root}/source/tree")},
        // The first target meets the selection in order: the later source
        // folder that holds it refuses it, named with the first target.
        CopyRefusalCase{"ALaterSourceHoldsTheDestination",
                    [](CopyWorld& w) {
                      // The file alone could go into tree/sub; it is the folder selected after it
                      // that contains the destination.
                      return args_of({(w.source() / "tree/a.txt").string(), (w.source() / "tree").string()},
                                     (w.source() / "tree/sub").string());
                    },
                    refused("Copy was not started: destination is inside a selected source folder",
                            "{root}/source/tree/sub/a.txt: choose a destination outside {root}/source/tree")},
        CopyRefusalCase{"TheOuterOfTwoHoldingSourcesIsNamedWhenFirst",
                    [](CopyWorld& w) {
                      // into-sub leads to source/tree/sub, which lies in both selected folders.
                      // The first in the selection is named, with its own target into-sub/source.
                      return args_of({(w.source()).string(), (w.source() / "tree").string()},
                                     (w.root() / "into-sub").string());
                    },
                    refused("Copy was not started: destination is inside a selected source folder",
                            "{root}/into-sub/source: choose a destination outside {root}/source")},
        CopyRefusalCase{"IntoAMissingFolderBelowItself",
                    [](CopyWorld& w) { return args_of({(w.source() / "tree").string()}, (w.root() / "alias-of-source/tree/new/deeper").string()); },
                    refused("Copy was not started: destination is inside a selected source folder",
                            "{root}/alias-of-source/tree/new/deeper/tree: choose a destination outside {root}/source/tree")},
        CopyRefusalCase{"SkipExistingWithALink",
                    [](CopyWorld& w) {
                      // Only the selected link counts as special, hence "1 special item(s)"; tree
                      // holds nothing but a folder and a regular file.
                      return args_of({(w.source() / "tree").string(), (w.source() / "link").string()},
                                     w.destination(), {{"skipExisting", true}});
                    },
                    R"j(ok {"completed_sources":null,"success":false,"message":"Copy was not started: Skip existing is not available for 1 special item(s)","files_processed":0,"files_failed":1,"partial_success":false,"failed_items":["Special items require the Windows Shell copy route. Copy without Skip existing or choose another conflict action."],"user_cancelled":false})j"},
        CopyRefusalCase{"APreflightTokenWithoutAPreflight",
                    [](CopyWorld& w) { return args_of({(w.source() / "tree").string()}, w.destination(), {{"preflightToken", "tx-copy-plan-1-1"}}); },
                    "err Copy was not started: the preflight plan is no longer valid. Review the copy again."}),
    [](const auto& info) { return info.param.name; });

class CopyEdges : public ::testing::Test, public CopyWorld {};

TEST_F(CopyEdges, NoSourcesIsACopyOfNothing) {
  // An empty selection succeeds, and completed_sources is an empty list here, unlike the null of a
  // refused copy.
  EXPECT_EQ(copy({}),
            R"j(ok {"completed_sources":[],"success":true,"message":"Copied 0 item(s)","files_processed":0,"files_failed":0,"partial_success":false,"failed_items":[],"user_cancelled":false})j");
  // The start is announced even with nothing to do, with both totals at 0.
  EXPECT_EQ(payloads("op-start").front(),
            R"({"op_id":"copy-1","operation":"copy","files_total":0,"bytes_total":0,"phase":"preparing"})");
}

TEST_F(CopyEdges, IdsMadeInOneMillisecondDiffer) {
  write_file(source() / "a.txt", "a");
  for (int n = 0; n < 2; ++n) {
    // Each run gets its own folder, "0" and "1". In a shared one the second run would find the
    // a.txt of the first and wait on a collision question.
    json::Value args = copy_args({source() / "a.txt"}, destination() / std::to_string(n));
    // Without an id in the arguments the run has to make its own, which is what this test is
    // about.
    args.erase("opId");
    start(args);
    EXPECT_TRUE(reply().starts_with("ok ")) << n;
  }
  std::vector<std::string> ids;
  for (const auto& text : payloads("op-start")) ids.push_back(json::Value::parse(text)["op_id"].get<std::string>());
  // Stops the test here if an announcement is lacking, as the lines below index both entries.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids[0].starts_with("copy-"));
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(CopyEdges, ASelectedSourceThatIsGoneIsReportedWhenItsTurnComes) {
  // A missing source does not refuse the copy up front: the run starts and raises an ordinary
  // failure question.
  start(copy_args({source() / "gone"}, destination()));
  // It takes the special items' way, whose failures carry the item's name.
  EXPECT_NE(question(1).find(R"j("error":"gone: File or folder not found")j"), std::string::npos);
  answer("skip");
  // Skipping the missing source still counts as a failure in the result.
  EXPECT_EQ(outcome_of(reply())["files_failed"], 1);
}

}  // namespace
}  // namespace tx::copyplan::test
