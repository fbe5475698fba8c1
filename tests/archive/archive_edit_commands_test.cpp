// The in-place archive commands through the command table, on real archives:
// what each edit leaves in the archive (kept members exactly as stored), the
// tools' verdict on it, its refusals, and the events the interface sees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "archive/archive_move.h"
#include "edit_fixtures.h"
#include "json/json.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "zip_writer.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

// Runs commands by name against a fresh app whose configuration lies in the test's own folder, and
// reads the results back from disk, from the reply text and from the recorded shell events. The
// commands find their operations in the registry among the app's states, so it is put there before
// the first run.
class ArchiveEditCommands : public ::testing::Test {
 protected:
  ArchiveEditCommands()
      : app_(core::AppOptions{.config_dir = {.override_dir = std::filesystem::path(folder_.path("config"))}}) {
    app_.app().states().manage<operations::OperationRegistry>();
  }
  operations::OperationRegistry& registry() { return app_.app().state<operations::OperationRegistry>(); }

  // The reply is one string: "ok " and the result as JSON, or "err " and the message. Tests
  // compare or search that text.
  std::string run(std::string command, json::Value args) { return app_.run(std::move(command), std::move(args)); }

  // "event op_id" for the operation events, in order.
  std::vector<std::string> events() {
    // Each string is the event name, a space and the payload's JSON text, so a test can search one
    // event for a field such as files_total.
    std::vector<std::string> out;
    for (const auto& event : app_.shell().recorded_events())
      if (event.event.starts_with("op-")) out.push_back(event.event + " " + event.payload_json);
    return out;
  }
  std::vector<std::string> event_names() {
    // The names alone, for tests that fix the sequence. Events gather from the start of the test,
    // so the list covers its earlier commands too.
    std::vector<std::string> out;
    for (const auto& event : app_.shell().recorded_events())
      if (event.event.starts_with("op-")) out.push_back(event.event);
    return out;
  }

  // Reads the names back with Python's zipfile, a reader independent of the code under test, in
  // the order of the archive's directory. The listing passes through names.txt in the test folder,
  // which has no leading dot and so is not taken for a leftover.
  std::vector<std::string> names(const std::string& archive) {
    std::vector<std::string> out;
    const std::string listed = folder_.path("names.txt");
    ArchiveFolder::run(fmt::format("python3 -c 'import zipfile,sys\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)' {} > {}",
                                   test::shell_quote(archive), test::shell_quote(listed)));
    std::istringstream lines(test::read_file(listed));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

  void expect_valid(const std::string& archive) {
    std::string refused_by;
    EXPECT_TRUE(test::tools_accept(archive, &refused_by)) << refused_by;
  }

  // Nothing but the archives and the test's own files: no staged file left.
  std::vector<std::string> leftovers() {
    // Staged files are known by their leading dot. The search stays at the top of the folder, so a
    // test that writes into a subfolder has to look there itself.
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path("")))
      if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().filename().string());
    return out;
  }

  // Declared before app_, because the constructor builds the app's options from folder_.path and
  // members are initialised in order of declaration. It also outlives the app, since destruction
  // runs the other way.
  ArchiveFolder folder_;
  tx::test::AppFixture app_;
};

TEST_F(ArchiveEditCommands, MkdirAddsTheFolderAndKeepsEveryMemberAsStored) {
  const std::string archive = test::mixed_archive(folder_);
  const std::string before = test::describe_members(folder_, archive);
  // Nothing after the separator means the root of the archive.
  EXPECT_EQ(run("archive_mkdir", {{"path", archive + "::"}, {"name", "new"}}), "ok null");
  // The backslash is taken as a separator, and the parent docs/x need not exist: the one entry
  // added is docs/x/y/, with none for docs/x/.
  EXPECT_EQ(run("archive_mkdir", {{"path", archive + "::docs\\x"}, {"name", "y"}}), "ok null");
  const std::string after = test::describe_members(folder_, archive);
  // The old description must be an exact prefix of the new one: kept members come first, in their
  // old order, and the new folders follow.
  EXPECT_TRUE(after.starts_with(before)) << after;
  const auto listed = names(archive);
  EXPECT_EQ(std::vector<std::string>(listed.end() - 2, listed.end()),
            (std::vector<std::string>{"new/", "docs/x/y/"}));
  expect_valid(archive);
  EXPECT_TRUE(leftovers().empty());
  // A mkdir reports no operation events, unlike a delete, copy or move that owns its operation.
  EXPECT_TRUE(event_names().empty());
}

TEST_F(ArchiveEditCommands, MkdirRefusalsLeaveTheArchiveAsItWas) {
  const std::string archive = test::mixed_archive(folder_);
  const std::string bytes = test::read_file(archive);
  struct Case {
    std::string path;
    std::string name;
    std::string reply;
  };
  // The name docs collides with the stored folder docs/, although the trailing slash is not given.
  // A new name must be a single component, so a/b is refused as well as a name that climbs with
  // "..". A path without the separator names no place inside an archive.
  for (const Case& c : std::initializer_list<Case>{
           {archive + "::", "docs", "err invalid Zip archive: Duplicate filename"},
           {archive + "::", "..\\x", "err Unsafe archive entry path: ..\\x"},
           {archive + "::", "a/b", "err Unsafe archive entry path: a/b"},
           {archive, "x", "err Invalid archive path"},
           {"/x/a.7z::", "x", "err Cannot modify read-only archive formats (.7z/.rar/SFX). Copy or extract items out instead."}}) {
    EXPECT_EQ(run("archive_mkdir", {{"path", c.path}, {"name", c.name}}), c.reply);
  }
  EXPECT_EQ(test::read_file(archive), bytes);
}

TEST_F(ArchiveEditCommands, DeleteRemovesTargetsAtNameBoundariesOnly) {
  // docs2/, docs.txt and a.txt.bak begin with the text of a target but are other members. A match
  // on the bare prefix would take them too; a target has to end where the member's name ends or at
  // a slash.
  const std::string archive = folder_.python_zip(
      "a.zip", {{"docs/", ""}, {"docs/a.txt", "a"}, {"docs2/", ""}, {"docs2/b.txt", "b"}, {"docs.txt", "d"},
                {"a.txt", "a"}, {"a.txt.bak", "b"}});
  const std::string before = test::describe_members(folder_, archive);
  // The counts are of sources, not of members: docs takes docs/ and docs/a.txt with it and still
  // counts once, so three removed members read as 2 of 3. A partly failed request replies ok, with
  // success false in the result.
  const std::string reply = run("archive_delete", {{"sources", {archive + "::docs", archive + "::a.txt", archive + "::gone"}},
                                                   {"opId", "del-1"}});
  // The member that is not there is a failure of its own; the others go.
  EXPECT_EQ(reply, fmt::format("ok {{\"completed_sources\":null,\"success\":false,\"message\":\"Deleted 2 of 3 items "
                               "from archive. First failure: Not found in archive: {0}::gone\",\"files_processed\":2,"
                               "\"files_failed\":1,\"partial_success\":true,\"failed_items\":[\"Not found in archive: "
                               "{0}::gone\"],\"user_cancelled\":false}}",
                               archive));
  EXPECT_EQ(names(archive), (std::vector<std::string>{"docs2/", "docs2/b.txt", "docs.txt", "a.txt.bak"}));
  EXPECT_EQ(test::describe_members(folder_, archive),
            test::describe_without(test::describe_without(test::describe_without(before, "docs"), "a.txt"), "gone"));
  expect_valid(archive);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"op-start", "op-phase", "op-complete"}));
  // files_total is the number of sources asked for, including the one not found, and bytes_total
  // stays 0 for a delete.
  const auto sent = events();
  EXPECT_NE(sent[0].find("\"operation\":\"delete\""), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"files_total\":3"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"bytes_total\":0"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("finalizing"), std::string::npos) << sent[1];
  // An operation the command started itself must be gone from the registry once it has ended.
  EXPECT_FALSE(registry().get_operation_control("del-1"));
}

TEST_F(ArchiveEditCommands, DeletingTheRootOrOnlyMissingMembersLeavesTheArchiveUntouched) {
  const std::string archive = folder_.python_zip("a.zip", {{"docs/", ""}, {"docs/a.txt", "a"}, {"b.txt", "b"}});
  // A time long past, so that any rewrite would show in it.
  const timespec times[2] = {{.tv_sec = 1'600'000'000, .tv_nsec = 0}, {.tv_sec = 1'600'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
  const std::string bytes = test::read_file(archive);
  // Equal bytes alone would not reveal an archive rewritten with the same content; the old
  // modification time does.
  const auto untouched = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(archive.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(test::read_file(archive), bytes);
    EXPECT_TRUE(leftovers().empty());
  };
  const std::string root = "err Cannot delete the root of an archive. Delete the archive file instead.";
  // Empty, slash, backslash and doubled slash all come down to the root.
  for (const std::string member : {"", "/", "\\", "//"}) {
    SCOPED_TRACE(member);
    // The refusal is the same for an internal run here and for an owning one below.
    EXPECT_EQ(run("archive_delete", {{"sources", {archive + "::" + member}}, {"internalOperation", true}}), root);
    // Beside a real member, too: nothing is deleted.
    EXPECT_EQ(run("archive_delete", {{"sources", {archive + "::b.txt", archive + "::" + member}}}), root);
    untouched();
  }
  // docs/a is the start of docs/a.txt but no member of its own, so it is not found. With nothing
  // removed partial_success is false, and the archive must not be rewritten at all.
  const std::string missing = run("archive_delete", {{"sources", {archive + "::gone", archive + "::docs/a"}}});
  EXPECT_EQ(missing, fmt::format("ok {{\"completed_sources\":null,\"success\":false,\"message\":\"Deleted 0 of 2 items "
                                 "from archive. First failure: Not found in archive: {0}::gone\",\"files_processed\":0,"
                                 "\"files_failed\":2,\"partial_success\":false,\"failed_items\":[\"Not found in "
                                 "archive: {0}::gone\",\"Not found in archive: {0}::docs/a\"],\"user_cancelled\":false}}",
                                 archive));
  untouched();
}

TEST_F(ArchiveEditCommands, DeleteRefusalsAndTheEmptyRequest) {
  const std::string archive = folder_.python_zip("a.zip", {{"x.txt", "x"}});
  const std::string upper = folder_.path("A.ZIP");
  // Archive paths are compared by case: A.ZIP is another archive than a.zip, so the mix is
  // refused.
  EXPECT_EQ(run("archive_delete", {{"sources", {archive + "::x.txt", upper + "::x.txt"}}, {"internalOperation", true}}),
            "err Archive deletion sources must belong to one archive");
  // Without the separator the source is the archive file itself and names no member.
  EXPECT_EQ(run("archive_delete", {{"sources", {archive}}, {"internalOperation", true}}),
            "err Invalid archive path format for delete");
  // An empty list ends in a result with its own message instead of an error.
  EXPECT_NE(run("archive_delete", {{"sources", json::Value::array()}, {"internalOperation", true}})
                .find("\"message\":\"Nothing to delete\""),
            std::string::npos);
  EXPECT_TRUE(event_names().empty());  // internal runs report nothing of their own
  // An owning run without an id makes one up and still ends it.
  const std::string failed = run("archive_delete", {{"sources", {"/x/a.rar::y"}}, {"permanent", false}});
  EXPECT_EQ(failed, "err Cannot modify read-only archive formats (.7z/.rar/SFX). Copy or extract items out instead.");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"op-start", "op-phase", "op-complete"}));
  EXPECT_NE(events()[0].find("archive-job-"), std::string::npos);
  EXPECT_EQ(test::read_file(archive).size(), std::filesystem::file_size(archive));
}

TEST_F(ArchiveEditCommands, CopyIntoAddsFilesFoldersAndMembersAfterTheKeptOnes) {
  const std::string archive = test::mixed_archive(folder_);
  const std::string before = test::describe_members(folder_, archive);
  const std::string file = folder_.file("n.txt", "new file");
  folder_.file("pics/a.jpg", "jpeg");
  std::filesystem::create_directories(folder_.path("pics/raw"));
  const std::string other = folder_.python_zip("b.zip", {{"photos/2024/", ""}, {"photos/2024/p.jpg", "p"}, {"photos/x.txt", "x"}});
  // Each source lands under keep/ by its last name: photos/2024 becomes keep/2024/, without
  // photos/ and without the neighbour x.txt.
  const std::string reply = run("archive_copy", {{"sources", {file, folder_.path("pics"), other + "::photos/2024"}},
                                                 {"destination", archive + "::keep"},
                                                 {"opId", "copy-1"}});
  ASSERT_TRUE(reply.starts_with("ok ")) << reply;
  EXPECT_NE(reply.find("\"message\":\"Added 4 items to archive\""), std::string::npos) << reply;
  // A local folder is listed as completed after its file but is not among the 4 items, while a
  // folder member of an archive counts as one: n.txt, a.jpg, 2024/ and p.jpg. The empty local
  // folder raw is stored and yet not listed.
  EXPECT_NE(reply.find(fmt::format("\"completed_sources\":[\"{}\",\"{}\",\"{}\",\"{}::photos/2024/\",\"{}::photos/2024/p.jpg\"]",
                                   file, folder_.path("pics/a.jpg"), folder_.path("pics"), other, other)),
            std::string::npos)
      << reply;
  const auto listed = names(archive);
  ASSERT_EQ(listed.size(), 11u);
  // The first five names are those of mixed_archive; the six after them are new.
  std::vector<std::string> added(listed.begin() + 5, listed.end());
  std::sort(added.begin() + 2, added.begin() + 4);  // the folder walk's order is the file system's
  EXPECT_EQ(added, (std::vector<std::string>{"keep/n.txt", "keep/pics/", "keep/pics/a.jpg", "keep/pics/raw/",
                                             "keep/2024/", "keep/2024/p.jpg"}));
  EXPECT_TRUE(test::describe_members(folder_, archive).starts_with(before));
  expect_valid(archive);
  EXPECT_TRUE(leftovers().empty());
  // Just the first and last events are fixed; what comes between is left open.
  const auto sent = event_names();
  EXPECT_EQ(sent.front(), "op-start");
  EXPECT_EQ(sent.back(), "op-complete");
}

TEST_F(ArchiveEditCommands, CopyIntoANewArchiveAndTheRefusals) {
  const std::string file = folder_.file("n.txt", "n");
  const std::string created = folder_.path("new.zip");
  // The archive does not exist yet and is created by the copy. The prefix sub gets no folder entry
  // of its own; it shows only in the path of the file.
  EXPECT_TRUE(run("archive_copy", {{"sources", {file}}, {"destination", created + "::sub"}}).starts_with("ok "));
  EXPECT_EQ(names(created), std::vector<std::string>{"sub/n.txt"});

  const std::string bytes = test::read_file(created);
  struct Case {
    std::vector<std::string> sources;
    std::string destination;
    std::string reply;
  };
  // Even with overwriteExisting set, a name already stored in the archive is refused, not
  // replaced. The .7z cases are decided by name, so neither file needs to exist.
  for (const Case& c : std::initializer_list<Case>{
           {{file}, created + "::sub", "err invalid Zip archive: Duplicate filename"},
           {{"/x/c.7z::x"}, created + "::", "err Copying from read-only archive formats into another archive is not supported yet."},
           {{file}, "/x/a.7z::x", "err Cannot modify read-only archive formats (.7z/.rar/SFX). Copy or extract items out instead."},
           {{folder_.path("missing")}, created + "::", fmt::format("err Source is not a regular file or directory: {}", folder_.path("missing"))},
       }) {
    EXPECT_EQ(run("archive_copy", {{"sources", c.sources}, {"destination", c.destination}, {"overwriteExisting", true}}),
              c.reply);
  }
  // A bad mask fails the whole command instead of matching nothing.
  EXPECT_EQ(run("archive_copy", {{"sources", {file}}, {"destination", created + "::"}, {"fileMask", "a..b"}}),
            "err Invalid file mask: a..b");
  EXPECT_EQ(test::read_file(created), bytes);
  // The duplicate and the missing source failed while the new archive was
  // written: their staged files went with them, as did the refusals' before
  // the write.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ArchiveEditCommands, AFolderHoldingItsTargetArchiveLeavesTheArchiveOut) {
  folder_.file("pack/f.txt", "f");
  // The walk of pack meets a.zip, which is the target as well. Storing it would put the archive
  // into itself, so it is left out while f.txt goes in.
  const std::string archive = folder_.python_zip("pack/a.zip", {{"old.txt", "o"}});
  EXPECT_TRUE(run("archive_copy", {{"sources", {folder_.path("pack")}}, {"destination", archive + "::"}}).starts_with("ok "));
  auto listed = names(archive);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"old.txt", "pack/", "pack/f.txt"}));

  // A new archive inside the folder: its staged file is there while the
  // folder is walked, and stays out too.
  folder_.file("fresh/g.txt", "g");
  const std::string created = folder_.path("fresh/new.zip");
  EXPECT_TRUE(run("archive_copy", {{"sources", {folder_.path("fresh")}}, {"destination", created + "::"}}).starts_with("ok "));
  // No sorting is needed: the folder entry comes before its contents, and there is one file in it.
  EXPECT_EQ(names(created), (std::vector<std::string>{"fresh/", "fresh/g.txt"}));
}

TEST_F(ArchiveEditCommands, ACancelledCopyLeavesNoStagedFileAndTheArchiveUnchanged) {
  const std::string archive = test::mixed_archive(folder_);
  const std::string bytes = test::read_file(archive);
  const std::string file = folder_.file("big.bin", std::string(300'000, 'b'));
  // The test plays the owner: it registers the operation and cancels it before the command starts,
  // so the outcome does not hang on timing. With internalOperation the command works under that
  // entry and leaves it in place.
  ASSERT_TRUE(registry().register_operation_control("mine"));
  registry().cancel_operation_tree("mine");
  EXPECT_EQ(run("archive_copy", {{"sources", {file}}, {"destination", archive + "::"}, {"opId", "mine"},
                                 {"internalOperation", true}}),
            "err Operation cancelled");
  EXPECT_EQ(test::read_file(archive), bytes);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(registry().get_operation_control("mine"));  // the owner ends it
}

// Every regular file below a folder, as "relative/path=content", sorted.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> out;
  // A destination that was never created reads as an empty list; the iterator would throw on it.
  if (!std::filesystem::exists(root)) return out;
  // Links to folders are not followed, and empty folders leave no trace in the list, so a test
  // that cares about either has to check it separately.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      out.push_back(entry.path().lexically_relative(root).string() + "=" + test::read_file(entry.path().string()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ArchiveEditCommands, CopyOutPlacesFilesByThePreservePathsState) {
  const std::string archive =
      folder_.python_zip("a.zip", {{"docs/a/x.txt", "x"}, {"docs/a/sub/y.txt", "y"}, {"docs/a/z.bin", "z"}});
  struct Case {
    std::string member;
    json::Value preserve;  // null: absent
    std::vector<std::string> files;
  };
  int run_number = 0;
  // The three states, for docs/a/sub/y.txt reached through the source docs/a: absent keeps the
  // selected folder's own name (a/sub/y.txt), false flattens to y.txt, and true keeps the full
  // member path. For a single file absent and false come to the same.
  for (const Case& c : std::initializer_list<Case>{
           {"docs/a/x.txt", nullptr, {"x.txt=x"}},
           {"docs/a/x.txt", false, {"x.txt=x"}},
           {"docs/a/x.txt", true, {"docs/a/x.txt=x"}},
           {"docs/a", nullptr, {"a/sub/y.txt=y", "a/x.txt=x", "a/z.bin=z"}},
           {"docs/a", false, {"x.txt=x", "y.txt=y", "z.bin=z"}},
           {"docs/a", true, {"docs/a/sub/y.txt=y", "docs/a/x.txt=x", "docs/a/z.bin=z"}},
       }) {
    // Each case gets a folder of its own, not made beforehand, so files of one case cannot satisfy
    // the next.
    const std::string out = folder_.path(fmt::format("out{}", run_number++));
    json::Value args{{"sources", {archive + "::" + c.member}}, {"destination", out}};
    // The key is left out for null, so the case covers a missing argument and not a null value.
    if (!c.preserve.is_null()) args["preservePaths"] = c.preserve;
    const std::string reply = run("archive_copy", std::move(args));
    ASSERT_TRUE(reply.starts_with("ok ")) << reply;
    EXPECT_EQ(files_below(out), c.files) << c.member << " " << json::to_text(c.preserve);
  }
  EXPECT_TRUE(run("archive_copy", {{"sources", {archive + "::docs/a/x.txt"}}, {"destination", folder_.path("o")}})
                  .find("\"message\":\"Extracted 1 items\""));
}

TEST_F(ArchiveEditCommands, CopyOutOverwriteMaskAndSkippedSources) {
  const std::string archive = folder_.python_zip("a.zip", {{"d/x.txt", "new"}, {"d/y.bin", "y"}, {"d/e/", ""}});
  const std::string out = folder_.path("out");
  folder_.file("out/x.txt", "old");
  // Two sources are passed over without failing the command: one whose target exists while
  // overwriting is off, and one that is no archive member. Neither counts, and neither is listed
  // as completed.
  const std::string kept = run("archive_copy", {{"sources", {archive + "::d/x.txt", folder_.path("plain.txt")}},
                                                {"destination", out},
                                                {"overwriteExisting", false}});
  EXPECT_NE(kept.find("\"message\":\"Extracted 0 items\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"completed_sources\":[]"), std::string::npos) << kept;
  EXPECT_EQ(test::read_file(out + "/x.txt"), "old");
  // Left out, overwriteExisting acts as true.
  const std::string replaced = run("archive_copy", {{"sources", {archive + "::d/x.txt"}}, {"destination", out}});
  EXPECT_NE(replaced.find(fmt::format("\"completed_sources\":[\"{}::d/x.txt\"]", archive)), std::string::npos)
      << replaced;
  EXPECT_EQ(test::read_file(out + "/x.txt"), "new");

  const std::string masked = folder_.path("masked");
  // The mask picks files, not folders: y.bin is left out, but the empty folder d/e is still made.
  EXPECT_TRUE(run("archive_copy", {{"sources", {archive + "::d"}}, {"destination", masked}, {"fileMask", "*.txt"}})
                  .starts_with("ok "));
  EXPECT_EQ(files_below(masked), std::vector<std::string>{"d/x.txt=new"});
  EXPECT_TRUE(std::filesystem::is_directory(masked + "/d/e"));
  // Staged files may lie in the destination's subfolders, where leftovers() does not look, so the
  // whole tree is searched for their prefix.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path("")))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".x.txt.tx-")) << entry.path();
}

TEST_F(ArchiveEditCommands, CopyOutNeverLeavesTheDestination) {
  const std::string archive = folder_.python_zip("a.zip", {{"../evil.txt", "e"}, {"docs/x.txt", "x"}});
  const std::string out = folder_.path("out");
  // Keeping the path would climb out of the destination, so the member is refused. Without
  // preservePaths the file is placed by its last name alone, and evil.txt lands inside out.
  EXPECT_EQ(run("archive_copy", {{"sources", {archive + "::../evil.txt"}}, {"destination", out}, {"preservePaths", true}}),
            "err Unsafe archive entry path: ../evil.txt");
  EXPECT_TRUE(run("archive_copy", {{"sources", {archive + "::../evil.txt"}}, {"destination", out}}).starts_with("ok "));
  EXPECT_EQ(files_below(out), std::vector<std::string>{"evil.txt=e"});
  // A link planted in the destination does not carry the write out of it.
  std::filesystem::create_directories(folder_.path("elsewhere"));
  // The name docs/x.txt has no ".." in it; it is the link standing at docs that would lead the
  // write to elsewhere. The folder out is there already from the copy before, or the link could
  // not be made.
  std::filesystem::create_directory_symlink(folder_.path("elsewhere"), out + "/docs");
  const std::string through_link =
      run("archive_copy", {{"sources", {archive + "::docs/x.txt"}}, {"destination", out}, {"preservePaths", true}});
  EXPECT_TRUE(through_link.starts_with("err Unsafe archive entry path: ")) << through_link;
  EXPECT_TRUE(files_below(folder_.path("elsewhere")).empty());
}

TEST_F(ArchiveEditCommands, CopyOutTakesSevenZipMembersLikeZipOnes) {
  folder_.file("seven/docs/a.txt", "a");
  folder_.file("seven/docs/sub/b.txt", "b");
  const std::string archive = folder_.seven_zip("s.7z", "seven", "");
  const std::string out = folder_.path("out");
  // preservePaths is absent, so the selected folder keeps its own name, as with a ZIP. The two
  // items are the two files; the folders docs and docs/sub are not counted.
  const std::string reply = run("archive_copy", {{"sources", {archive + "::docs"}}, {"destination", out}});
  EXPECT_NE(reply.find("\"message\":\"Extracted 2 items\""), std::string::npos) << reply;
  EXPECT_EQ(files_below(out), (std::vector<std::string>{"docs/a.txt=a", "docs/sub/b.txt=b"}));
}

TEST_F(ArchiveEditCommands, CopyOutReportsAReadFailureInsteadOfAnEmptyFolder) {
  const std::string locked = folder_.path("locked.zip");
  test::write_zip_file(locked, {{.name = "s.txt", .content = test::bytes_of("s"), .zipcrypto_password = "pw"}});
  const std::string out = folder_.path("out");
  // The reply is a code and the archive's path, split by a bar. The same path is the key under
  // which the second run hands over the password.
  EXPECT_EQ(run("archive_copy", {{"sources", {locked + "::s.txt"}}, {"destination", out}}),
            fmt::format("err ARCHIVE_PASSWORD_REQUIRED|{}", locked));
  // The failed read must not leave an s.txt that looks like a finished copy.
  EXPECT_FALSE(std::filesystem::exists(out + "/s.txt"));
  EXPECT_TRUE(run("archive_copy", {{"sources", {locked + "::s.txt"}}, {"destination", out},
                                   {"passwords", {{locked, "pw"}}}})
                  .starts_with("ok "));
  EXPECT_EQ(test::read_file(out + "/s.txt"), "s");
}

// Members of one archive are copied in one pass (7z in the archive's own
// order), yet the outcome is that of copying them one by one in the order
// asked: the later of two members for one target wins, or with overwrite
// off the earlier stays, and the completed list keeps the order asked.
TEST_F(ArchiveEditCommands, CopyOutOfOneArchiveEndsAsCopyingMemberByMember) {
  folder_.file("seven/a/x.txt", "from a");
  folder_.file("seven/b/x.txt", "from b");
  folder_.file("seven/b/y.txt", "y");
  const std::string seven = folder_.seven_zip("s.7z", "seven", "");
  // The same members in both formats, so one table of expectations serves both.
  const std::string zip =
      folder_.python_zip("z.zip", {{"a/x.txt", "from a"}, {"b/x.txt", "from b"}, {"b/y.txt", "y"}});
  struct Case {
    bool overwrite;
    std::string kept;
    std::string items;
  };
  int run_number = 0;
  for (const std::string& archive : {seven, zip}) {
    // With preservePaths false both x.txt members aim at out/x.txt, and b is asked for first. With
    // overwriting on, a/x.txt comes later and replaces it, which makes 3 items; with it off,
    // b/x.txt stays and a/x.txt is passed over, which makes 2.
    for (const Case& c : {Case{true, "from a", "3"}, Case{false, "from b", "2"}}) {
      const std::string out = folder_.path(fmt::format("out{}", run_number++));
      const std::string reply = run("archive_copy", {{"sources", {archive + "::b", archive + "::a/x.txt"}},
                                                     {"destination", out},
                                                     {"preservePaths", false},
                                                     {"overwriteExisting", c.overwrite}});
      EXPECT_NE(reply.find(fmt::format("\"message\":\"Extracted {} items\"", c.items)), std::string::npos) << reply;
      // A replaced b/x.txt stays in the list, since it was copied; a skipped a/x.txt does not
      // appear.
      const std::string completed =
          c.overwrite ? fmt::format("[\"{0}::b/x.txt\",\"{0}::b/y.txt\",\"{0}::a/x.txt\"]", archive)
                      : fmt::format("[\"{0}::b/x.txt\",\"{0}::b/y.txt\"]", archive);
      EXPECT_NE(reply.find("\"completed_sources\":" + completed), std::string::npos) << reply;
      EXPECT_EQ(files_below(out), (std::vector<std::string>{"x.txt=" + c.kept, "y.txt=y"})) << archive;
    }
  }
  // Sources alternating between archives, and a member missing from one.
  const std::string out = folder_.path("mixed");
  // The 7z members are asked for before and after the ZIP one. The missing member neither fails
  // the copy nor counts, unlike in a delete, where it is reported as a failure.
  const std::string reply =
      run("archive_copy", {{"sources", {seven + "::b/y.txt", zip + "::a/x.txt", seven + "::a/x.txt", seven + "::none"}},
                           {"destination", out},
                           {"preservePaths", true}});
  EXPECT_NE(reply.find("\"message\":\"Extracted 3 items\""), std::string::npos) << reply;
  EXPECT_EQ(files_below(out), (std::vector<std::string>{"a/x.txt=from a", "b/y.txt=y"}));
}

TEST(ArchiveMoveRules, OverlapsInsideOneArchive) {
  ArchiveFolder folder;
  const std::string a = folder.python_zip("a.zip", {{"x", "x"}});
  const std::string b = folder.python_zip("b.zip", {{"x", "x"}});
  // Another spelling of the path to a.zip, which has to be recognised as the same archive.
  const std::string a_other_form = folder.path("tmp/../a.zip");
  struct Case {
    std::string source;
    std::string destination;
    bool overlaps;
  };
  // What matters is where the source would land: the destination plus its last name. x/x moved to
  // the root would become x, the folder that holds it, so they overlap; x/y would become y and
  // does not. a\b moved to a lands on itself. Archives that do not exist are still compared by
  // path, and by case.
  for (const Case& c : std::initializer_list<Case>{
           {a + "::docs", a + "::docs/old", true},
           {a + "::dir", a + "::dir\\sub", true},
           {a + "::a\\b", a + "::a", true},
           {a + "::x/x", a + "::", true},
           {a + "::", a + "::elsewhere", true},
           {a_other_form + "::docs", a + "::docs/old", true},
           {a + "::x/y", a + "::", false},
           {a + "::a/b", b + "::a", false},
           {a + "::Docs", a + "::docs/old", false},  // members compare case-sensitively
           {a + "::docs", folder.path("out"), false},
           {"/no/such.zip::docs", "/no/such.zip::docs/old", true},
           {"/no/such.zip::docs", "/no/SUCH.zip::docs/old", false},
       })
    EXPECT_EQ(archive_move_target_overlaps(c.source, c.destination), c.overlaps) << c.source << " -> " << c.destination;
}

TEST(ArchiveMoveRules, TheReplyFollowsTheCleanup) {
  records::FileOperationOutcome copy;
  copy.success = true;
  copy.files_processed = 4;
  records::FileOperationOutcome tally;
  tally.success = true;
  tally.message = "Source cleanup complete";
  tally.files_processed = 2;

  // The message takes its number from the copy (4), files_processed from the clean-up (2). The
  // last argument does not show here; it becomes files_failed when the clean-up fails outright.
  const auto moved = merge_move_outcome(copy, tally, 3);
  EXPECT_EQ(moved.message, "Moved 4 items");
  EXPECT_EQ(moved.files_processed, 2u);
  EXPECT_TRUE(moved.success);

  // The clean-up ran but left something: its message goes behind a fixed opening, and the result
  // is marked partial.
  auto incomplete = tally;
  incomplete.success = false;
  incomplete.message = "Source folder holds items that were not copied: /src";
  const auto partial = merge_move_outcome(copy, incomplete, 3);
  EXPECT_EQ(partial.message, "Files copied, but source cleanup did not complete: Source folder holds items that were not copied: /src");
  EXPECT_TRUE(partial.partial_success);

  // Here the clean-up gives an error instead of a tally. Its text goes into the message and into
  // failed_items, the 3 becomes files_failed, and files_processed is 0 although the copy handled
  // 4.
  const auto failed = merge_move_outcome(copy, fail_text(ErrorKind::Other, "Archive move operation is no longer active"), 3);
  EXPECT_EQ(failed.message, "Files copied, but source cleanup failed: Archive move operation is no longer active");
  EXPECT_EQ(failed.files_failed, 3u);
  EXPECT_EQ(failed.files_processed, 0u);
  EXPECT_EQ(failed.failed_items, std::vector<std::string>{"Archive move operation is no longer active"});
  EXPECT_FALSE(failed.success);
}

TEST_F(ArchiveEditCommands, RefusedMovesStillEndTheirOperation) {
  const std::string archive = folder_.python_zip("a.zip", {{"docs/x", "x"}});
  // docs would land at docs/old/docs, inside itself.
  EXPECT_EQ(run("archive_move", {{"sources", {archive + "::docs"}}, {"destination", archive + "::docs/old"}}),
            "err Cannot move an archive member onto itself or into an overlapping member tree");
  // One bad source refuses the whole request: .RAR is recognised in upper case too, and docs is
  // not copied out first, so the folder out is never made.
  EXPECT_EQ(run("archive_move", {{"sources", {archive + "::docs", "/x/b.RAR::y"}}, {"destination", folder_.path("out")},
                                 {"opId", "mv"}}),
            "err Cannot move items out of read-only archives. Copy or extract them instead.");
  // Each of the two refused moves sends its own full sequence.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"op-start", "op-phase", "op-complete", "op-start", "op-phase",
                                                     "op-complete"}));
  const auto sent = events();
  // The first move was given no id, so one beginning with archive-move- is made up for it.
  EXPECT_NE(sent[0].find("archive-move-"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find("\"operation\":\"move\""), std::string::npos) << sent[0];
  EXPECT_FALSE(std::filesystem::exists(folder_.path("out")));
  EXPECT_FALSE(registry().get_operation_control("mv"));
}

TEST_F(ArchiveEditCommands, MovingIntoAnArchiveDeletesOnlyWhatWasCopied) {
  // The desktop trash lies under XDG_DATA_HOME. Pointing it at the test folder keeps the user's
  // own trash out of play and lets the test see that the moved file was deleted, not trashed.
  tx::test::EnvironmentOverride data_home("XDG_DATA_HOME", folder_.path("data"));
  const std::string archive = folder_.python_zip("a.zip", {{"old.txt", "o"}});
  const std::string single = folder_.file("single.txt", "s");
  folder_.file("src/a.txt", "a");
  folder_.file("src/deep/b.txt", "b");
  std::filesystem::create_directories(folder_.path("src/empty"));
  const std::string reply = run("archive_move", {{"sources", {single, folder_.path("src")}}, {"destination", archive + "::"}});
  // Three files: single.txt, a.txt and b.txt. The folders, including the empty one, are stored but
  // not counted.
  EXPECT_NE(reply.find("\"message\":\"Moved 3 items\""), std::string::npos) << reply;
  EXPECT_FALSE(std::filesystem::exists(single));
  EXPECT_FALSE(std::filesystem::exists(folder_.path("src")));
  EXPECT_FALSE(std::filesystem::exists(folder_.path("data/Trash/files/single.txt")));
  auto listed = names(archive);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"old.txt", "single.txt", "src/", "src/a.txt", "src/deep/", "src/deep/b.txt",
                                              "src/empty/"}));
  expect_valid(archive);

  // A folder holding a link and a FIFO keeps both, and says so.
  folder_.file("odd/c.txt", "c");
  std::filesystem::create_symlink("c.txt", folder_.path("odd/link"));
  ASSERT_EQ(::mkfifo(folder_.path("odd/pipe").c_str(), 0600), 0);
  const std::string partial = run("archive_move", {{"sources", {folder_.path("odd")}}, {"destination", archive + "::"}});
  // c.txt was copied and goes. The link and the pipe have no copy in the archive, so deleting them
  // would lose them, and the folder odd stays because it still holds them.
  EXPECT_NE(partial.find(fmt::format("\"message\":\"Files copied, but source cleanup did not complete: Source folder "
                                     "holds items that were not copied: {}\"",
                                     folder_.path("odd"))),
            std::string::npos)
      << partial;
  EXPECT_FALSE(std::filesystem::exists(folder_.path("odd/c.txt")));
  // The link dangles now that c.txt is gone. is_symlink looks at the link itself, where exists
  // would follow it and say no.
  EXPECT_TRUE(std::filesystem::is_symlink(folder_.path("odd/link")));
  EXPECT_TRUE(std::filesystem::is_fifo(folder_.path("odd/pipe")));
}

// The clean-up hook of a move runs a step of the test's own choosing.
std::function<void()>& cleanup_step() {
  // The lambda given to the hook captures nothing, so it reaches the step through this one static.
  static std::function<void()> step;
  return step;
}
// Installs a step for the length of a scope. The step is shared, so two of these must not be alive
// at once: the second would replace the first's step, and its end would clear the hook for both.
class BeforeMoveCleanup {
 public:
  explicit BeforeMoveCleanup(std::function<void()> step) {
    // The step is stored before the hook is set, so the hook does not find it empty.
    cleanup_step() = std::move(step);
    archive::testing::set_move_cleanup_hook([] { cleanup_step()(); });
  }
  ~BeforeMoveCleanup() {
    // The hook goes first: calling an emptied std::function would throw.
    archive::testing::set_move_cleanup_hook(nullptr);
    cleanup_step() = nullptr;
  }
};

TEST_F(ArchiveEditCommands, MoveCleanupRemovesOnlyTheItemsTheCopyRead) {
  const std::string archive = folder_.python_zip("a.zip", {{"old.txt", "o"}});
  const auto rename = [&](std::string_view from, std::string_view to) {
    std::filesystem::rename(folder_.path(from), folder_.path(to));
  };
  // Each case swaps something in the source tree after it was copied, leaving the same relative
  // names in place. A clean-up that went by path alone would then delete files that were never put
  // into the archive.
  const struct {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string source;
    std::function<void()> exchange;  // between the copy and the clean-up
    std::string left;                // the clean-up's message
    std::vector<std::pair<std::string, std::string>> after;  // file and content; "-" for gone
  } cases[] = {
      {"the selected folder exchanged for a link to another with the same names",
       {{"src/a.txt", "a"}, {"src/deep/b.txt", "b"}, {"other/a.txt", "other a"}, {"other/deep/b.txt", "other b"}},
       "src",
       [&] {
         // src now leads to other, which has an a.txt and a deep/b.txt as well. Both must survive,
         // and so must deep/b.txt in the renamed folder.
         rename("src", "src-read");
         std::filesystem::create_directory_symlink(folder_.path("other"), folder_.path("src"));
       },
       fmt::format("Source items were left in place: {}: it changed after it was copied", folder_.path("src")),
       {{"other/a.txt", "other a"}, {"other/deep/b.txt", "other b"}, {"src-read/deep/b.txt", "b"}}},
      {"a folder inside the selection exchanged for another folder",
       {{"sel/a.txt", "a"}, {"sel/empty.txt", ""}, {"sel/deep/b.txt", "b"}, {"spare/b.txt", "spare b"}},
       "sel",
       [&] {
         // sel/deep is now the former spare, again with a b.txt in it. Two messages result, joined
         // by a semicolon: one for the changed folder, and one for sel, which cannot be removed
         // while deep is still in it.
         rename("sel/deep", "deep-read");
         rename("spare", "sel/deep");
       },
       fmt::format("Source items were left in place: {0}/deep: it changed after it was copied; Source folder holds "
                   "items that were not copied: {0}",
                   folder_.path("sel")),
       // What was read beside the exchanged folder still goes.
       {{"sel/a.txt", "-"}, {"sel/empty.txt", "-"}, {"sel/deep/b.txt", "spare b"}, {"deep-read/b.txt", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, content] : c.files) folder_.file(name, content);
    // Lives for one pass of the loop, so a step does not carry over to the next case.
    BeforeMoveCleanup hook(c.exchange);
    const std::string reply = run("archive_move", {{"sources", {folder_.path(c.source)}}, {"destination", archive + "::"}});
    EXPECT_NE(reply.find(fmt::format("\"message\":\"Files copied, but source cleanup did not complete: {}\"", c.left)),
              std::string::npos)
        << reply;
    for (const auto& [name, content] : c.after) {
      if (content == "-")
        EXPECT_FALSE(std::filesystem::exists(folder_.path(name))) << name;
      else
        EXPECT_EQ(test::read_file(folder_.path(name)), content) << name;
    }
  }
  // Both cases wrote into the one archive. The copies were done before the exchange, so files
  // whose sources were left in place are in it as well; an incomplete clean-up takes nothing back.
  auto listed = names(archive);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"old.txt", "sel/", "sel/a.txt", "sel/deep/", "sel/deep/b.txt",
                                              "sel/empty.txt", "src/", "src/a.txt", "src/deep/", "src/deep/b.txt"}));
}

TEST_F(ArchiveEditCommands, MovingBetweenArchivesRemovesTheSourceMember) {
  const std::string a = test::mixed_archive(folder_, "a.zip");
  const std::string b = folder_.python_zip("b.zip", {{"kept.txt", "k"}});
  const std::string before = test::describe_members(folder_, a);
  const std::string reply = run("archive_move", {{"sources", {a + "::docs"}}, {"destination", b + "::"}, {"opId", "mv-2"}});
  // docs/ has an entry of its own in the source archive and counts beside its two files, which
  // makes 3.
  EXPECT_NE(reply.find("\"message\":\"Moved 3 items\""), std::string::npos) << reply;
  // Taking docs out of the source archive must leave its other members exactly as stored.
  EXPECT_EQ(test::describe_members(folder_, a), test::describe_without(before, "docs"));
  // The moved members follow kept.txt and keep the name docs, since the destination is the root.
  EXPECT_EQ(names(b), (std::vector<std::string>{"kept.txt", "docs/", "docs/deflated.txt", "docs/lzma.bin"}));
  expect_valid(a);
  expect_valid(b);
  const auto sent = event_names();
  EXPECT_EQ(sent.front(), "op-start");
  EXPECT_EQ(sent.back(), "op-complete");
}

}  // namespace
}  // namespace tx::archive
