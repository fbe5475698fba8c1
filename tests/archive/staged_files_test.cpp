// The staged files of every archive writer: names that fit beside the
// longest final name a folder takes, files of killed writers removed by the
// next run, and no staged file left after a failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <set>

#include <fmt/format.h>

#include "archive/archive_fixtures.h"
#include "archive/archive_mutation_lock.h"
#include "archive/staged_file_hold.h"
#include "json/json.h"
#include "json/utf8.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"

namespace tx::archive {
namespace {

namespace stdfs = std::filesystem;
using test::ArchiveFolder;

// 255 bytes is NAME_MAX on Linux, so nothing can be added to this name: a staged file beside it
// has to shorten it.
const std::string kLongArchive = std::string(251, 'a') + ".zip";  // 255 bytes
const std::string kLongMember = std::string(251, 'm') + ".txt";   // 255 bytes

TEST(StagedNames, FitTheLongestNameAndKeepLongNamesApart) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string name;
    bool shortened;
  };
  // The second and third names share their first 251 bytes and differ only in the ending, so a
  // name made by cutting alone would be the same for both.
  const Case cases[] = {
      {"photos.zip", false},
      {kLongArchive, true},
      {std::string(251, 'a') + ".txt", true},
      // 127 two-byte characters and one byte: a cut may not split one.
      {"x" + [&] { std::string s; for (int i = 0; i < 127; ++i) s += e_acute; return s; }(), true},
  };
  for (const std::string_view kind : {"unpack", "pack", "copy"}) {
    std::set<std::string> seen;
    for (const Case& c : cases) {
      const std::string staged = staged_archive_path(stdfs::path("/d") / c.name, kind).filename().string();
      EXPECT_LE(staged.size(), std::size_t{NAME_MAX}) << c.name;
      EXPECT_TRUE(json::is_valid_utf8(staged)) << staged;
      // A name that fits is kept whole behind a dot; one that does not must begin otherwise.
      EXPECT_EQ(staged.starts_with("." + c.name + ".tx-"), !c.shortened) << staged;
      // The kind and the writer's pid stay readable even in a shortened name. The test of killed
      // writers below relies on the pid being there.
      EXPECT_NE(staged.find(fmt::format(".tx-{}-{}-", kind, ::getpid())), std::string::npos) << staged;
      // Only the part before ".tx-" is compared, so that whatever follows the pid cannot make two
      // names differ and hide a clash.
      seen.insert(staged.substr(0, staged.find(".tx-")));
    }
    // The same prefix, different whole names: different staged names.
    EXPECT_EQ(seen.size(), std::size(cases)) << kind;
  }
}

class StagedFiles : public ::testing::Test {
 protected:
  // The config folder lies inside folder_, so folder_ must be declared before app_: members are
  // built in the order of declaration.
  StagedFiles()
      : app_(core::AppOptions{.config_dir = {.override_dir = stdfs::path(folder_.path("config"))}}) {
    app_.app().states().manage<operations::OperationRegistry>();
  }
  std::string run(std::string command, json::Value args) { return app_.run(std::move(command), std::move(args)); }

  // The hidden names below `root` that are not the test's own.
  std::vector<std::string> hidden_below(const std::string& root) {
    // Staged names begin with a dot, which is what this looks for, at every depth. The iterator
    // throws if `root` does not exist.
    std::vector<std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(root))
      if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().string());
    return out;
  }

  // A zip of (name, data, unix mode) entries; mode 0 is a plain file.
  std::string zip_with(const std::string& name, const std::vector<std::tuple<std::string, std::string, int>>& entries) {
    // Python's zipfile writes entries in the order given and accepts a name twice, which the
    // failure cases need. The Unix mode goes in the upper 16 bits of the attributes, so 0120777
    // makes a symbolic link whose data is its target. Names and data are pasted between single
    // quotes and must hold no quote or backslash.
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
    for (const auto& [entry, data, mode] : entries)
      script += fmt::format("i=zipfile.ZipInfo('{}'); i.create_system=3; i.external_attr=({}<<16)\nz.writestr(i,'{}')\n",
                            entry, mode == 0 ? 0100644 : mode, data);
    script += "z.close()\n";
    const std::string script_path = folder_.file("make_entries.py", script);
    ArchiveFolder::run(fmt::format("python3 {} {}", test::shell_quote(script_path), test::shell_quote(folder_.path(name))));
    return folder_.path(name);
  }

  ArchiveFolder folder_;
  tx::test::AppFixture app_;
};

// Takes one archive through creation, copying in, making a folder, extraction and copying out,
// with both the archive and a member at the 255-byte limit. Each step works on what the one before
// it left.
TEST_F(StagedFiles, EveryWriterTakesTheLongestNames) {
  const std::string source = folder_.file("in/" + kLongMember, "data");
  const std::string archive = folder_.path("out/" + kLongArchive);
  stdfs::create_directories(folder_.path("out"));
  EXPECT_EQ(run("create_archive", {{"sources", json::Value::array({source})}, {"destination", archive}}), "ok null");
  ASSERT_TRUE(stdfs::is_regular_file(archive));

  // A path ending in "::" means the root inside the archive.
  const std::string into = run("archive_copy", {{"sources", {folder_.file("n.txt", "n")}}, {"destination", archive + "::"}});
  EXPECT_TRUE(into.starts_with("ok ")) << into;
  EXPECT_EQ(run("archive_mkdir", {{"path", archive + "::"}, {"name", "made"}}), "ok null");

  const std::string extracted = folder_.path("x");
  EXPECT_EQ(run("extract_archive", {{"archivePath", archive}, {"destination", extracted}}), "ok null");
  EXPECT_EQ(test::read_file(extracted + "/" + kLongMember), "data");
  EXPECT_EQ(test::read_file(extracted + "/n.txt"), "n");
  EXPECT_TRUE(stdfs::is_directory(extracted + "/made"));

  const std::string copied = folder_.path("c");
  const std::string out = run("archive_copy", {{"sources", {archive + "::" + kLongMember}}, {"destination", copied}});
  EXPECT_TRUE(out.starts_with("ok ")) << out;
  EXPECT_EQ(test::read_file(copied + "/" + kLongMember), "data");
  // These are the three folders the writers published into; a hidden name left in one of them
  // would be a staged file.
  EXPECT_EQ(hidden_below(folder_.path("out")), std::vector<std::string>{});
  EXPECT_EQ(hidden_below(extracted), std::vector<std::string>{});
  EXPECT_EQ(hidden_below(copied), std::vector<std::string>{});
}

// A child stages the way every writer does (a file created and held) and is
// killed; the next run of a writer there removes what it left, and leaves
// a staged file a live writer holds.
TEST_F(StagedFiles, AKilledWritersStagedFileGoesWithTheNextRun) {
  // The child's file carries the child's pid, as a real writer's does.
  const pid_t test_pid = ::getpid();
  // Swaps this process's pid for the writer's: with pids 100 and 101, "-100-" becomes "-101-". The
  // search runs from the end, so the same digits inside the target's own name or folder are left
  // alone.
  const auto named_for = [test_pid](const stdfs::path& ours, pid_t writer) {
    std::string name = ours.string();
    const std::string own = fmt::format("-{}-", test_pid);
    const std::size_t at = name.rfind(own);
    if (at != std::string::npos) name.replace(at, own.size(), fmt::format("-{}-", writer));
    return stdfs::path(name);
  };
  // The child only makes system calls: this process has threads, and an
  // allocation after fork could wait for ever on a lock one of them held.
  // It learns its file's name through a pipe once its pid is known.
  const auto stage_and_die = [&](const stdfs::path& ours) -> stdfs::path {
    int name_pipe[2];
    EXPECT_EQ(::pipe(name_pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Static, so the child needs neither the heap nor a large stack for the path.
      static char name[PATH_MAX];
      ::close(name_pipe[1]);
      ssize_t have = 0;
      // A read may return only part of the name, so it goes on until end of file. That comes only
      // once all write ends are closed, which is why the child closes its copy first and the
      // parent closes its own after writing.
      for (ssize_t got; (got = ::read(name_pipe[0], name + have, sizeof name - 1 - have)) > 0;) have += got;
      name[have] = '\0';
      const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      // The lock goes when the process dies, and this sets a dead writer's file apart from a live
      // one's. If a step fails, the child exits normally, and the parent's check for SIGKILL
      // reports it.
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::write(fd, "partial", 7) != 7) ::_exit(1);
      ::kill(::getpid(), SIGKILL);
    }
    ::close(name_pipe[0]);
    // In the parent, fork returned the child's pid, which the name could not carry before.
    const stdfs::path staged = named_for(ours, child);
    EXPECT_EQ(::write(name_pipe[1], staged.c_str(), staged.native().size()),
              static_cast<ssize_t>(staged.native().size()));
    ::close(name_pipe[1]);
    // Waiting makes sure the child is gone, and its lock with it, before the next writer runs;
    // otherwise the file could still look held.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << staged;
    EXPECT_TRUE(stdfs::exists(staged)) << staged;
    return staged;
  };
  const std::string archive = folder_.python_zip("a.zip", {{"f.txt", "f"}});
  const std::string long_archive = folder_.path(kLongArchive);
  stdfs::copy_file(archive, long_archive);
  const std::string file = folder_.file("n.txt", "n");
  const std::string dest = folder_.path("dest");
  stdfs::create_directories(dest);

  struct Case {
    stdfs::path dead;
    std::function<std::string()> next_run;
  };
  // Each row pairs a staged path with a command that writes to the same target. The second leaves
  // a "copy" file and then makes a folder, so the cleanup must work across both kinds of edit. The
  // last two reach the same extracted file by two commands.
  const Case cases[] = {
      {staged_edit_archive_path(archive, "copy"),
       [&] { return run("archive_copy", {{"sources", {file}}, {"destination", archive + "::"}}); }},
      {staged_edit_archive_path(long_archive, "copy"),
       [&] { return run("archive_mkdir", {{"path", long_archive + "::"}, {"name", "d"}}); }},
      {staged_archive_path(folder_.path("new.zip"), "pack"),
       [&] { return run("create_archive", {{"sources", json::Value::array({file})}, {"destination", folder_.path("new.zip")}}); }},
      {staged_archive_path(dest + "/f.txt", "unpack"),
       [&] { return run("extract_archive", {{"archivePath", archive}, {"destination", dest}, {"overwriteExisting", true}}); }},
      {staged_archive_path(dest + "/f.txt", "unpack"),
       [&] { return run("archive_copy", {{"sources", {archive + "::f.txt"}}, {"destination", dest}, {"overwriteExisting", true}}); }},
  };
  for (const Case& c : cases) {
    const stdfs::path dead = stage_and_die(c.dead);
    // A live writer's file of the same family stays.
    const stdfs::path live = c.dead.string() + "9";
    const int fd = ::open(live.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    {
      // The descriptor is closed right after this, so the hold has to keep the file locked without
      // it.
      auto hold = StagedFileHold::take(live, fd);
      ::close(fd);
      ASSERT_TRUE(hold);
      // The command has to succeed as well: neither leftover may stand in the way of its own
      // staged file.
      const std::string reply = c.next_run();
      EXPECT_TRUE(reply.starts_with("ok ")) << dead << ": " << reply;
      EXPECT_FALSE(stdfs::exists(dead)) << dead;
      EXPECT_TRUE(stdfs::exists(live)) << live;
    }
    // The end of the block ended the hold, which is expected to take its file along.
    EXPECT_FALSE(stdfs::exists(live)) << live;
  }
}

TEST_F(StagedFiles, FailedExtractionsLeaveNoStagedFile) {
  // Each archive has a second entry that collides with the first: a file where a link was just
  // made, or a file below something that is itself a file. Both are tried with and without
  // overwriting.
  const struct {
    std::string label;
    std::vector<std::tuple<std::string, std::string, int>> entries;
    bool overwrite;
  } cases[] = {
      {"a link entry, then a file of its name", {{"lnk", "target", 0120777}, {"lnk", "data", 0}}, false},
      {"a link entry, then a file of its name, overwriting", {{"lnk", "target", 0120777}, {"lnk", "data", 0}}, true},
      {"a file, then a file below it", {{"d", "file", 0}, {"d/x", "below", 0}}, false},
      {"a file, then a file below it, overwriting", {{"d", "file", 0}, {"d/x", "below", 0}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string zip = zip_with(fmt::format("z{}.zip", n), c.entries);
    // The counter moves on only here, after both names are built, so z0.zip goes with dest0. The
    // reply that follows is ignored, since only what stays behind matters.
    const std::string dest = folder_.path(fmt::format("dest{}", n++));
    (void)run("extract_archive", {{"archivePath", zip}, {"destination", dest}, {"overwriteExisting", c.overwrite}});
    EXPECT_EQ(hidden_below(dest), std::vector<std::string>{}) << c.label;
    // Now only the second, colliding entry is copied out, into a folder of its own.
    const std::string copied = dest + "-copy";
    (void)run("archive_copy", {{"sources", {zip + "::" + std::get<0>(c.entries[1])}}, {"destination", copied},
                               {"overwriteExisting", c.overwrite}});
    // The copy may fail before it makes its folder, and listing a missing folder would throw.
    if (stdfs::exists(copied)) EXPECT_EQ(hidden_below(copied), std::vector<std::string>{}) << c.label;
  }
}

}  // namespace
}  // namespace tx::archive
