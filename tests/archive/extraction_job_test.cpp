// Extraction through the `extract_archive` command: the mask, preserve and
// overwrite table; hostile entry paths and links; sizes that lie; damaged
// archives over existing files; passwords; cancellation; and trees equal to
// those of the reference tools for ZIP, 7z and RAR.
#include <gtest/gtest.h>

#include <map>

#include "archive/archive_fixtures.h"
#include "archive/zip_writer.h"
#include "json/json.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"

namespace tx::archive {
namespace {

namespace stdfs = std::filesystem;
using test::ArchiveFolder;
using test::read_file;

// Every item below `root`: files with their content, folders as "<dir>",
// links as "<link>".
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  // Iterating a missing folder would throw. A missing root therefore looks the same as an empty
  // one, and an empty tree does not prove that the destination was made.
  if (!stdfs::exists(root)) return out;
  for (const auto& item : stdfs::recursive_directory_iterator(root)) {
    const std::string key = item.path().lexically_relative(root).string();
    // The link test comes first because is_directory follows links: a link to a folder would
    // otherwise be listed as "<dir>".
    if (item.is_symlink())
      out[key] = "<link>";
    else if (item.is_directory())
      out[key] = "<dir>";
    else
      out[key] = read_file(item.path().string());
  }
  return out;
}

// The registry is put into the app's state before any command runs, and the cancellation test
// fetches that same registry to cancel its job. Folder and app are new for each test, so recorded
// events never carry over from another test.
class Extraction : public ::testing::Test {
 protected:
  Extraction() { app_.app().states().manage<operations::OperationRegistry>(); }

  // Runs the command and returns its reply as one string, "ok null" on success or "err " followed
  // by the message. Keys in `extra` are laid over the two basic arguments, and an `extra` that is
  // not an object adds nothing.
  std::string extract(const std::string& archive, const std::string& destination, json::Value extra = {}) {
    json::Value args = {{"archivePath", archive}, {"destination", destination}};
    if (extra.is_object())
      for (const auto& item : extra.items()) args[item.key()] = item.value();
    return app_.run("extract_archive", std::move(args));
  }

  // Returns the payloads in the order in which they were recorded. The list covers the whole test
  // so far, so a count of one holds only if a single command has run.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& event : app_.shell().recorded_events())
      if (event.event == name) out.push_back(event.payload_json);
    return out;
  }

  ArchiveFolder folder_;
  tx::test::AppFixture app_;
};

// The table fixes two rules that are easy to miss. With paths preserved, the folder entry "dir/"
// is made even when the mask selects only files elsewhere, whereas "x" has no entry of its own and
// appears only with its file. In flat mode docs/a.txt and x/a.txt both land on a.txt: without
// overwrite A1 stays, with it the later A2 wins.
TEST_F(Extraction, MaskPreserveAndOverwriteTable) {
  const std::string zip = folder_.python_zip(
      "t.zip", {{"docs/a.txt", "A1"}, {"docs/sub/b.txt", "B"}, {"c.md", "C"}, {"dir/", ""}, {"x/a.txt", "A2"}});
  struct Case {
    std::string name;
    json::Value args;
    std::map<std::string, std::string> tree;
  };
  const Case cases[] = {
      {"defaults keep paths", json::Value::object(),
       {{"docs", "<dir>"}, {"docs/a.txt", "A1"}, {"docs/sub", "<dir>"}, {"docs/sub/b.txt", "B"}, {"c.md", "C"},
        {"dir", "<dir>"}, {"x", "<dir>"}, {"x/a.txt", "A2"}}},
      {"mask with a folder", {{"fileMask", "docs/*.txt"}, {"preservePaths", true}},
       {{"docs", "<dir>"}, {"docs/a.txt", "A1"}, {"docs/sub", "<dir>"}, {"docs/sub/b.txt", "B"}, {"dir", "<dir>"}}},
      {"flat, first of a name stays", {{"fileMask", "*.txt"}, {"preservePaths", false}, {"overwriteExisting", false}},
       {{"a.txt", "A1"}, {"b.txt", "B"}}},
      {"flat, last of a name wins", {{"fileMask", "*.txt"}, {"preservePaths", false}, {"overwriteExisting", true}},
       {{"a.txt", "A2"}, {"b.txt", "B"}}},
      {"nothing selected", {{"fileMask", "*.none"}, {"preservePaths", false}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, so a file left by an earlier case cannot change what the
    // overwrite setting does.
    const std::string dest = folder_.path(fmt::format("out{}", n++));
    EXPECT_EQ(extract(zip, dest, c.args), "ok null") << c.name;
    EXPECT_EQ(tree_of(dest), c.tree) << c.name;
  }

  // An existing file is kept without overwrite and replaced with it.
  const std::string dest = folder_.path("existing");
  folder_.file("existing/c.md", "mine");
  // Overwriting is off unless asked for, and a skipped file is not a failure: the reply is still
  // "ok null".
  EXPECT_EQ(extract(zip, dest, {{"fileMask", "c.md"}}), "ok null");
  EXPECT_EQ(read_file(dest + "/c.md"), "mine");
  EXPECT_EQ(extract(zip, dest, {{"fileMask", "c.md"}, {"overwriteExisting", true}}), "ok null");
  EXPECT_EQ(read_file(dest + "/c.md"), "C");
  EXPECT_EQ(extract(zip, dest, {{"fileMask", "a..b"}}), "err Invalid file mask: a..b");
}

TEST_F(Extraction, HostilePathsAndLinksNeverWriteOutside) {
  // Python's zipfile stores names as given; the link entry carries a Unix
  // link mode and its target as data.
  folder_.file("make.py",
               "import zipfile,sys\n"
               "z=zipfile.ZipFile(sys.argv[1],'w')\n"
               "for n in sys.argv[2:]: z.writestr(n,'x')\n"
               "i=zipfile.ZipInfo('link'); i.external_attr=(0o120777<<16)|0x20; i.create_system=3\n"
               "z.writestr(i,'/etc/passwd')\n"
               "z.close()\n");
  // Each archive holds the given names and then the link entry. The names go into the shell line
  // unquoted, so a space would split one name into two.
  auto make = [&](const std::string& name, const std::string& entries) {
    ArchiveFolder::run(fmt::format("python3 {} {} {}", folder_.path("make.py"), folder_.path(name), entries));
    return folder_.path(name);
  };
  const std::string outside = folder_.path("outside");
  stdfs::create_directories(outside);
  const std::pair<std::string, std::string> refused[] = {
      {"../x", "err Unsafe archive entry path: ../x"},
      {"a/../../x", "err Unsafe archive entry path: a/../../x"},
      {"out/evil", "err Unsafe archive entry path: out/evil"},
  };
  // The destination is rebuilt for each case, with a link named "out" that leads to the outside
  // folder. The first two names try to climb out by "..", the third to pass through that link.
  for (const auto& [entry, reply] : refused) {
    const std::string dest = folder_.path("dest");
    stdfs::remove_all(dest);
    stdfs::create_directories(dest);
    stdfs::create_symlink(outside, dest + "/out");
    EXPECT_EQ(extract(make("h.zip", entry), dest), reply) << entry;
    EXPECT_TRUE(stdfs::is_empty(outside)) << entry;
    // Both climbing names would land here: from dest, "../x" and "a/../../x" each resolve to x
    // beside it.
    EXPECT_FALSE(stdfs::exists(folder_.path("x"))) << entry;
  }
  // A rooted name stays inside; a link entry becomes a plain file with its
  // stored data.
  const std::string dest = folder_.path("plain");
  EXPECT_EQ(extract(make("p.zip", "/abs/y"), dest), "ok null");
  // A real link would show as "<link>". The path as file content proves that the target was
  // written as data.
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{
                               {"abs", "<dir>"}, {"abs/y", "x"}, {"link", "/etc/passwd"}}));
  // Without its folders, "a/../../x" is only "x".
  EXPECT_EQ(extract(make("f.zip", "a/../../x"), folder_.path("flat"), {{"preservePaths", false}}), "ok null");
  EXPECT_EQ(read_file(folder_.path("flat/x")), "x");
}

// The entry declares 4 bytes but holds 10. Overwriting is on, so the old file survives only
// because the new data does not reach its name before the entry is complete.
TEST_F(Extraction, ALyingSizeStopsAndLeavesTheTargetAlone) {
  const std::string zip = folder_.path("lie.zip");
  test::write_zip_file(zip, {{.name = "big.txt", .content = test::bytes_of("0123456789"), .declared_size = 4}});
  const std::string dest = folder_.path("dest");
  folder_.file("dest/big.txt", "old");
  EXPECT_EQ(extract(zip, dest, {{"overwriteExisting", true}}), "err Archive entry exceeds its declared size: big.txt");
  EXPECT_EQ(read_file(dest + "/big.txt"), "old");
}

TEST_F(Extraction, Passwords) {
  const std::string zip = folder_.path("enc.zip");
  test::write_zip_file(zip, {{.name = "plain.txt", .content = test::bytes_of("P")},
                             {.name = "secret.txt", .content = test::bytes_of("S"), .zipcrypto_password = "pw"}});
  // An empty password counts as none and gets the "required" reply, while a wrong one gets the
  // "invalid" reply. Both replies carry the archive path after the bar, so a caller can tell which
  // archive is meant.
  const std::pair<json::Value, std::string> cases[] = {
      {{{"fileMask", "plain.txt"}}, "ok null"},  // an unselected secret never asks
      {json::Value::object(), "err ARCHIVE_PASSWORD_REQUIRED|" + zip},
      {{{"password", ""}}, "err ARCHIVE_PASSWORD_REQUIRED|" + zip},
      {{{"password", "nope"}}, "err ARCHIVE_INVALID_PASSWORD|" + zip},
      {{{"password", "pw"}}, "ok null"},
  };
  int n = 0;
  for (const auto& [args, reply] : cases) EXPECT_EQ(extract(zip, folder_.path(fmt::format("d{}", n++)), args), reply);
  // The fifth case, with the right password, wrote to d4 because the numbering starts at 0.
  EXPECT_EQ(read_file(folder_.path("d4/secret.txt")), "S");
}

TEST_F(Extraction, CancellingRemovesTheStagedFile) {
  // Stored without compression, so that the job has three MiB of data to read and write.
  const std::string zip =
      folder_.python_zip("big.zip", {{"big.bin", std::string(3 * 1024 * 1024, 'z')}}, "ZIP_STORED");
  auto& registry = app_.app().state<operations::OperationRegistry>();
  // The page holds the id until the command takes it over; cancelled first,
  // the job stops at its first chunk.
  ASSERT_TRUE(registry.register_for_page("op-x"));
  // Cancelling before the command starts makes the outcome independent of timing: no second thread
  // has to hit the job while it runs.
  registry.cancel_operation_tree("op-x");
  const std::string dest = folder_.path("dest");
  EXPECT_EQ(extract(zip, dest, {{"opId", "op-x"}}), "err Operation cancelled");
  // The check covers every name below the destination, so neither the final file nor a staged one
  // may remain.
  EXPECT_TRUE(tree_of(dest).empty());
  const auto completes = events("op-complete");
  // A cancelled job still reports its end, exactly once, and the payload marks it as the user's
  // own doing.
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_NE(completes[0].find("\"user_cancelled\":true"), std::string::npos) << completes[0];
}

// An extraction without an opId reports under the names "operation-progress" and
// "operation-complete". The absence of "op-start" shows that the two families are not mixed.
TEST_F(Extraction, WithoutAnIdTheFirstGenerationEventsReport) {
  const std::string zip = folder_.python_zip("e.zip", {{"a.txt", "A"}});
  EXPECT_EQ(extract(zip, folder_.path("dest")), "ok null");
  EXPECT_FALSE(events("operation-progress").empty());
  const auto completes = events("operation-complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_TRUE(events("op-start").empty());
}

// The source tree includes an empty file and an empty folder, which carry no data and could be
// lost without any error.
TEST_F(Extraction, TreesMatchTheReferenceTools) {
  folder_.file("src/docs/readme.txt", "hello");
  folder_.file("src/docs/sub/deep.bin", std::string(200'000, 'q'));
  folder_.file("src/empty.txt", "");
  stdfs::create_directories(folder_.path("src/emptydir"));
  const std::string seven = folder_.seven_zip("s.7z", "src", "-mx=5");
  const std::string zip = folder_.seven_zip("s.zip", "src", "-tzip");
  const std::string rar = folder_.fixture("stored5.rar");
  const std::pair<std::string, std::string> archives[] = {
      {seven, "7zz x -bso0 -bsp0 -o{} {}"}, {zip, "7zz x -bso0 -bsp0 -o{} {}"}, {rar, "bsdtar -C {} -xf {}"}};
  int n = 0;
  for (const auto& [archive, reference] : archives) {
    // Both folders of a pair share one number, so the counter moves only on the second line.
    const std::string ours = folder_.path(fmt::format("ours{}", n));
    const std::string theirs = folder_.path(fmt::format("theirs{}", n++));
    // bsdtar changes into the folder given with -C and does not create it, so it has to exist.
    stdfs::create_directories(theirs);
    // The command is picked from the table at run time, so its format string cannot be checked at
    // compile time and needs fmt::runtime. Every command takes the folder first and the archive
    // second.
    ArchiveFolder::run(fmt::format(fmt::runtime(reference), test::shell_quote(theirs), test::shell_quote(archive)));
    EXPECT_EQ(extract(archive, ours), "ok null") << archive;
    // Names, kinds and contents are compared; modes and times are not part of the tree.
    EXPECT_EQ(tree_of(ours), tree_of(theirs)) << archive;
  }
}

TEST_F(Extraction, ADamaged7zLeavesAnExistingFileIntact) {
  folder_.file("src/a.txt", std::string(100'000, 'n'));
  const std::string seven = folder_.seven_zip("d.7z", "src", "-mx=1");
  // Damage the packed stream in the middle of the file.
  {
    // Opening for both reading and writing keeps the existing bytes, whereas writing alone would
    // truncate the archive. The enclosing block closes the stream, so the damage is on disk before
    // extraction starts.
    std::fstream damaged(seven, std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(64);
    damaged.write("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  }
  const std::string dest = folder_.path("dest");
  folder_.file("dest/a.txt", "old");
  const std::string reply = extract(seven, dest, {{"overwriteExisting", true}});
  // Only the prefix is checked, so the test does not depend on the exact wording of the error.
  EXPECT_TRUE(reply.starts_with("err ")) << reply;
  EXPECT_EQ(read_file(dest + "/a.txt"), "old");
}

}  // namespace
}  // namespace tx::archive
