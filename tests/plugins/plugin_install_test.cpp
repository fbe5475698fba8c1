// The install transaction from review to finalize, its refusals, hostile
// packages, and processes killed at every step of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plugins/installed_plugins.h"
#include "plugins/plugin_install.h"
#include "plugins/plugin_package.h"
#include "plugins/plugin_transaction_recovery.h"
#include "plugin_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::plugin_test {
namespace {

namespace fs = std::filesystem;

// Exercises the install transaction directly: a package or draft is fingerprinted at review,
// staged below .transactions, committed into the plugin folder, and then finalized or rolled back.
// The fixture supplies a temporary plugin folder and helpers that reduce a whole sequence to one
// string. Later tests feed it malformed archives. The crash tests fork a child that kills itself
// at a named step, after which the parent's scan has to repair the folder, and the resulting tree
// is compared with one from an undisturbed install.
class PluginInstall : public ::testing::Test {
 protected:
  fs::path package(const std::string& bytes, const std::string& name = "p.txx") {
    const auto path = dir_.path() / name;
    write_file(path, bytes);
    return path;
  }
  std::string fingerprint(const fs::path& path) { return plugins::fingerprint_package_file(path).value(); }
  // Stage, commit and finalize; the first failure's text, or "ok".
  std::string install(const fs::path& path) {
    // The fingerprint is taken at the moment of staging, so the check for a package changed since
    // review cannot be what fails here.
    const auto staged = plugins::stage_plugin_install(plugins_, path, fingerprint(path));
    if (!staged) return staged.error().text();
    const auto committed = plugins::commit_plugin_install(plugins_, staged->transaction_id);
    if (!committed) return committed.error().text();
    const auto finalized = plugins::finalize_plugin_install(plugins_, staged->transaction_id);
    return finalized ? "ok" : finalized.error().text();
  }
  // Folds success and failure into one string, so a test can compare either with a single
  // EXPECT_EQ.
  std::string stage_text(const fs::path& path) {
    const auto staged = plugins::stage_plugin_install(plugins_, path, fingerprint(path));
    return staged ? "staged" : staged.error().text();
  }
  test::TempDir dir_;
  // The folder is named here but not created; the refusal test relies on that to show that a
  // refused stage writes nothing.
  fs::path plugins_ = dir_.path() / "plugins";
  fs::path root_ = plugins_ / ".transactions";
};

TEST_F(PluginInstall, PackageFromReviewToFinalizeAndAnUpdateRolledBack) {
  // The trailing slash makes "empty/" a folder entry, which must be created even though no file
  // lies in it.
  const auto v1 = package(plugin_package("demo", "v1", {{"assets/a.txt", "A"}, {"empty/", ""}}), "v1.txx");
  const auto inspection = plugins::inspect_package_file(plugins_, v1).value();
  const auto staged = plugins::stage_plugin_install(plugins_, v1, inspection.fingerprint);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->transaction_id, "demo");
  EXPECT_EQ(staged->manifest.entry_point, "v1");
  EXPECT_EQ(staged->manifest.path, (root_ / "demo" / "stage").string());
  EXPECT_TRUE(fs::is_directory(root_ / "demo" / "stage" / "empty"));
  // Staging must leave the final folder untouched; the plugin first appears there with the commit.
  EXPECT_FALSE(fs::exists(plugins_ / "demo"));

  const auto committed = plugins::commit_plugin_install(plugins_, "demo");
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(committed->path, (plugins_ / "demo").string());
  EXPECT_EQ(committed->entry_point, "v1");
  EXPECT_EQ(plugins::commit_plugin_install(plugins_, "demo").error().text(),
            "Plugin transaction is not ready to commit");
  ASSERT_TRUE(plugins::finalize_plugin_install(plugins_, "demo"));
  EXPECT_FALSE(fs::exists(root_ / "demo"));
  // Kept as the reference for the rollback further down, which has to restore these files exactly.
  const auto installed = tree_of(plugins_ / "demo");

  const auto listed = plugins::scan_local_plugins(plugins_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].entry_point, "v1");
  // Finalizing removed the transaction's own folder; after the scan the empty parent is gone too.
  EXPECT_FALSE(fs::exists(root_));

  // An update committed and rolled back brings the first version back as it was.
  const auto v2 = package(plugin_package("demo", "v2"), "v2.txx");
  EXPECT_TRUE(plugins::inspect_package_file(plugins_, v2)->is_update);
  ASSERT_TRUE(plugins::stage_plugin_install(plugins_, v2, fingerprint(v2)));
  // Finalizing gives up the way back to the old version, so it is refused until a commit has taken
  // place. The staged update survives the refusal and is committed next.
  EXPECT_EQ(plugins::finalize_plugin_install(plugins_, "demo").error().text(),
            "Cannot finalize an uncommitted plugin transaction");
  ASSERT_EQ(plugins::commit_plugin_install(plugins_, "demo")->entry_point, "v2");
  ASSERT_TRUE(plugins::rollback_plugin_install(plugins_, "demo"));
  EXPECT_EQ(tree_of(plugins_ / "demo"), installed);
  EXPECT_FALSE(fs::exists(root_ / "demo"));
  EXPECT_TRUE(plugins::rollback_plugin_install(plugins_, "demo"));  // nothing left: null again
  EXPECT_TRUE(plugins::finalize_plugin_install(plugins_, "demo"));
}

TEST_F(PluginInstall, FreshInstallRolledBackLeavesNoPlugin) {
  const auto path = package(plugin_package("fresh"));
  ASSERT_TRUE(plugins::stage_plugin_install(plugins_, path, fingerprint(path)));
  ASSERT_TRUE(plugins::commit_plugin_install(plugins_, "fresh"));
  // There is no earlier version to return to, so undoing the commit means removing the plugin
  // folder altogether.
  ASSERT_TRUE(plugins::rollback_plugin_install(plugins_, "fresh"));
  EXPECT_FALSE(fs::exists(plugins_ / "fresh"));
}

TEST_F(PluginInstall, DraftFromReviewToFinalize) {
  plugins::PluginManifest manifest = plugins::parse_plugin_manifest(manifest_text("draft", "", "whatever.js"));
  const auto inspection = plugins::inspect_plugin_draft(plugins_, manifest, "getCommands", "# Read me").value();
  // Only the readme differs from what was inspected, which shows that the fingerprint covers it
  // along with the code.
  EXPECT_EQ(plugins::stage_plugin_draft_install(plugins_, manifest, "getCommands", "# Changed", inspection.fingerprint)
                .error()
                .text(),
            "Plugin editor content changed after permission review; inspect it again");
  const auto staged = plugins::stage_plugin_draft_install(plugins_, manifest, "getCommands", "# Read me",
                                                          inspection.fingerprint);
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(staged->manifest.readme, "# Read me");
  const auto stage = root_ / "draft" / "stage";
  EXPECT_EQ(read_file(stage / "index.js"), "getCommands");
  EXPECT_EQ(read_file(stage / "README.md"), "# Read me");
  // The code was written to index.js, so the stored manifest has to name that file and not the
  // "whatever.js" it was given.
  EXPECT_NE(read_file(stage / "plugin.json").find("\n  \"entryPoint\": \"index.js\",\n"), std::string::npos);
  const auto committed = plugins::commit_plugin_install(plugins_, "draft");
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_EQ(committed->permissions, std::vector<std::string>{"commands.palette"});
  EXPECT_EQ(committed->readme, "# Read me");
  ASSERT_TRUE(plugins::finalize_plugin_install(plugins_, "draft"));
  EXPECT_EQ(plugins::scan_local_plugins(plugins_)->at(0).entry_point, "getCommands");
}

TEST_F(PluginInstall, RefusalsChangeNothing) {
  const auto path = package(plugin_package("demo"));
  // Taken from the first contents; the package is then overwritten in place, as if it had been
  // swapped between review and install.
  const std::string reviewed = fingerprint(path);
  write_file(path, plugin_package("demo", "changed"));
  EXPECT_EQ(plugins::stage_plugin_install(plugins_, path, reviewed).error().text(),
            "Plugin package changed after permission review; inspect it again");
  EXPECT_FALSE(fs::exists(plugins_));

  const fs::path fifo = dir_.path() / "fifo.txx";
  // Opening a FIFO for reading blocks until a writer appears, so it has to be turned away as not
  // being a package file or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(plugins::stage_plugin_install(plugins_, fifo, reviewed).error().text(), "Plugin package was not found");

  ASSERT_EQ(stage_text(path), "staged");
  // A second stage for the same plugin must neither replace nor clean up the first, whose files
  // are checked on the next line.
  EXPECT_EQ(stage_text(path), "Another installation transaction is already active for plugin demo");
  EXPECT_TRUE(fs::exists(root_ / "demo" / "stage" / "index.js"));

  // The ids become folder names, so ones that could leave the transaction folder are refused in
  // all three calls. The slash gets the message about characters; ".." and the empty id get the
  // one about path segments.
  for (const char* bad : {"..", "a/b", ""}) {
    EXPECT_FALSE(plugins::commit_plugin_install(plugins_, bad)) << bad;
    EXPECT_FALSE(plugins::finalize_plugin_install(plugins_, bad)) << bad;
    EXPECT_EQ(plugins::rollback_plugin_install(plugins_, bad).error().text(),
              std::string(bad).empty() ? "Plugin id must be a stable single path segment"
              : std::string(bad) == ".." ? "Plugin id must be a stable single path segment"
                                          : "Plugin id may only contain ASCII letters, numbers, '.', '-', and '_' "
                                            "and must start with a letter or number");
  }
}

TEST_F(PluginInstall, AFailedActivationIsReportedAndLeavesWhatCameInMeanwhile) {
  const auto path = package(plugin_package("demo"));
  ASSERT_EQ(stage_text(path), "staged");
  // A plugin folder copied in by hand after staging.
  write_file(plugins_ / "demo" / "plugin.json", manifest_text("demo"));
  ::testing::internal::CaptureStderr();
  const auto committed = plugins::commit_plugin_install(plugins_, "demo");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(committed);
  // The commit saw no earlier version to set aside (had_existing=false), yet a target folder is
  // there. It must stop with EEXIST, error 17 on Linux, rather than overwrite it. The same text
  // goes to the caller and, with a prefix, to standard error.
  const std::string expected = fmt::format(
      "Activate staged plugin '{}' -> '{}': File exists (os error 17); had_existing=false; "
      "stage=[directory, readonly=false]; target=[directory, readonly=false]; backup=[missing]",
      (root_ / "demo" / "stage").string(), (plugins_ / "demo").string());
  EXPECT_EQ(committed.error().text(), expected);
  EXPECT_EQ(errors, "[Plugin installation] " + expected + "\n");
  // Cleaning up after the failure removes the transaction but not the folder that came in by hand,
  // which the transaction never owned.
  EXPECT_TRUE(fs::exists(plugins_ / "demo" / "plugin.json"));
  EXPECT_FALSE(fs::exists(root_ / "demo"));
}

TEST_F(PluginInstall, CommitBelongsToTheStagingProcess) {
  const auto path = package(plugin_package("demo"));
  ASSERT_EQ(stage_text(path), "staged");
  auto marker = plugins::read_transaction_marker(root_ / "demo").value();
  // Puts another session's id into the marker on disk, so this process no longer matches the one
  // recorded as having staged.
  marker.session_id = "1-1";
  ASSERT_TRUE(plugins::write_transaction_marker(root_ / "demo", marker));
  EXPECT_EQ(plugins::commit_plugin_install(plugins_, "demo").error().text(),
            "Plugin transaction belongs to another session; inspect and approve the plugin again");
  plugins::release_transaction(root_ / "demo");  // as if the staging process had ended
  EXPECT_TRUE(plugins::scan_local_plugins(plugins_));
  // With the hold released, the scan treats the transaction as abandoned and removes it.
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(PluginInstall, HostilePackagesWriteNothingOutsideTheStage) {
  struct Case {
    std::string label;
    std::vector<ZipEntrySpec> extra;
    std::string expected;
  };
  const std::string stage = (root_ / "demo" / "stage").string();
  std::vector<ZipEntrySpec> crowd;
  // The 2047 extra files and the package's own manifest and code file make up the 2049 entries of
  // the label.
  for (int i = 0; i < 2047; ++i) crowd.push_back({fmt::format("f{}", i), ""});
  // Paths are judged by where they could lead: "a/../../x" climbs out of the stage and is refused
  // by name. "x/../index.js" stays inside but lands on the entry point, so it is caught later,
  // when the staged code is compared with the inspected code. big.bin holds 100,000 bytes but
  // declares 10, so extraction has to stop at the declared size instead of trusting the archive.
  const Case cases[] = {
      {"parent", {{"../x", "x"}}, "Archive entry is not contained: ../x"},
      {"parent later", {{"a/../../x", "x"}}, "Archive entry is not contained: a/../../x"},
      {"absolute", {{"/x", "x"}}, "Archive entry is not contained: /x"},
      {"drive", {{"C:x", "x"}}, "Archive entry is not contained: C:x"},
      {"backslash", {{"a\\b", "x"}}, "Archive entry is not contained: a\\b"},
      {"2049 entries", crowd, "Plugin package contains too many entries"},
      {"inflates past its declared size", {{"big.bin", std::string(100'000, 'z'), true, 10}},
       fmt::format("Write extracted plugin file '{}/big.bin': Archive entry exceeds its declared size: big.bin",
                   stage)},
      {"later entry replaces the entry point", {{"x/../index.js", "other code"}},
       "Staged plugin entry point does not match the inspected package"},
  };
  for (const Case& c : cases) {
    const auto path = package(plugin_package("demo", "code", c.extra), "hostile.txx");
    const auto staged = plugins::stage_plugin_install(plugins_, path, fingerprint(path));
    ASSERT_FALSE(staged) << c.label;
    EXPECT_EQ(staged.error().text(), c.expected) << c.label;
    EXPECT_FALSE(fs::exists(root_ / "demo")) << c.label;  // no transaction folder left
    EXPECT_EQ(tree_of(dir_.path()).size(), 1u) << c.label;  // the package alone
    // Gives the next row a clean start, so that what it leaves behind is its own.
    fs::remove_all(plugins_);
  }
}

TEST_F(PluginInstall, LinksDevicesAndFifosInThePackageBecomePlainFiles) {
  // The last value of each entry is a Unix mode with its file type. Extraction must ignore it:
  // honouring S_IFLNK would put a link to /etc/passwd into the stage, and 04755 would make tool.sh
  // an executable with the setuid bit.
  const auto path = package(plugin_package("demo", "code",
                                           {{"link", "/etc/passwd", false, std::nullopt, S_IFLNK | 0777},
                                            {"fifo", "", false, std::nullopt, S_IFIFO | 0644},
                                            {"device", "", false, std::nullopt, S_IFCHR | 0666},
                                            {"tool.sh", "#!/bin/sh", false, std::nullopt, S_IFREG | 04755}}));
  ASSERT_EQ(stage_text(path), "staged");
  const auto stage = root_ / "demo" / "stage";
  for (const char* name : {"link", "fifo", "device", "tool.sh"}) {
    struct stat info {};
    // lstat reports on the entry itself; stat would follow a link and see a regular file behind
    // it.
    ASSERT_EQ(::lstat((stage / name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
    EXPECT_EQ(info.st_mode & (S_ISUID | S_IXUSR), 0u) << name;
  }
  // An archive stores a link's target as the entry's data, so the path ends up as ordinary text in
  // a plain file.
  EXPECT_EQ(read_file(stage / "link"), "/etc/passwd");
}

TEST(InstallPathDescription, KindsAndReadOnly) {
  test::TempDir dir;
  const auto folder = dir.path() / "folder";
  fs::create_directories(folder);
  write_file(dir.path() / "file", "x");
  // Leaves the file without any write permission, which is what the description reports as
  // read-only.
  fs::permissions(dir.path() / "file", fs::perms::owner_read);
  fs::create_directory_symlink(folder, dir.path() / "link");
  EXPECT_EQ(plugins::describe_install_path(folder), "directory, readonly=false");
  EXPECT_EQ(plugins::describe_install_path(dir.path() / "file"), "file, readonly=true");
  // The link points to a folder but is described as a link, so a message shows what really stands
  // at the path.
  EXPECT_EQ(plugins::describe_install_path(dir.path() / "link"), "symlink, readonly=false");
  EXPECT_EQ(plugins::describe_install_path(dir.path() / "none"), "missing");
}

// The crash tests: a child process installs and is killed at one step.
std::string kill_at;
// Installed as the step hook in the child. SIGKILL ends the process on the spot, with no
// destructors or error handling, which is as close to a crash as a test can get.
void kill_when_reached(std::string_view step) {
  if (step == kill_at) ::raise(SIGKILL);
}

// Which call closes the transaction once the commit has succeeded.
enum class Ending { Finalize, Rollback };

class PluginInstallCrash : public PluginInstall {
 protected:
  // Runs stage, commit and the ending in a child killed at `step`; true
  // when the child was killed there.
  bool run_killed_at(const std::string& step, const fs::path& path, Ending ending) {
    const std::string reviewed = fingerprint(path);
    const pid_t child = ::fork();
    if (child == 0) {
      // The child has its own copy of memory after the fork, so setting the step and the hook here
      // leaves the parent unaffected.
      kill_at = step;
      plugins::testing::set_install_step_hook(&kill_when_reached);
      // A failed stage skips the commit and the ending, and the child exits with 1. That is an
      // ordinary exit, so it is not mistaken for a kill at the step.
      bool done = plugins::stage_plugin_install(plugins_, path, reviewed) &&
                  plugins::commit_plugin_install(plugins_, "demo");
      if (done) {
        done = ending == Ending::Finalize ? bool(plugins::finalize_plugin_install(plugins_, "demo"))
                                          : bool(plugins::rollback_plugin_install(plugins_, "demo"));
      }
      ::_exit(done ? 0 : 1);
    }
    const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. Polling each millisecond lets
    // the loop enforce a deadline, which a blocking wait could not.
    while (::waitpid(child, &status, WNOHANG) == 0) {
      // An overdue child is killed and reaped here. Returning false at once matters, since its
      // status would now also show SIGKILL.
      if (std::chrono::steady_clock::now() > until) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the installing child to end at " << step;
        return false;
      }
      ::usleep(1000);
    }
    // True only for death by SIGKILL. A step name that is never reached lets the child exit
    // normally and gives false.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

TEST_F(PluginInstallCrash, AKillAtAnyStepLeavesTheOldOrTheNewTree) {
  struct Step {
    std::string name;
    Ending ending;
    bool new_version_stays;
  };
  // The turning point is the tombstone: a kill at any step up to "commit.committed" brings the old
  // tree back, and from "finalize.tombstone" on the new one stays. Once a rollback has begun, the
  // old tree is always the result.
  const Step steps[] = {
      {"stage.folder_created", Ending::Finalize, false},  {"stage.marker_written", Ending::Finalize, false},
      {"stage.filled", Ending::Finalize, false},          {"commit.backup_moved", Ending::Finalize, false},
      {"commit.backup_recorded", Ending::Finalize, false}, {"commit.activated", Ending::Finalize, false},
      {"commit.committed", Ending::Finalize, false},      {"finalize.tombstone", Ending::Finalize, true},
      {"finalize.removed", Ending::Finalize, true},       {"restore.target_removed", Ending::Rollback, false},
      {"restore.backup_returned", Ending::Rollback, false}, {"restore.removed", Ending::Rollback, false},
  };
  const auto old_package = package(plugin_package("demo", "old", {{"old-only.txt", "o"}}), "old.txx");
  const auto new_package = package(plugin_package("demo", "new", {{"new-only.txt", "n"}}), "new.txx");
  // Runs the table twice. For a fresh install the old tree is that of a plugin folder that does
  // not exist.
  for (const bool update : {true, false}) {
    fs::remove_all(plugins_);
    if (update) ASSERT_EQ(install(old_package), "ok");
    // Both reference trees come from uninterrupted installs, so the comparison covers the files
    // found only in the old or only in the new package.
    const auto old_tree = tree_of(plugins_ / "demo");
    ASSERT_EQ(install(new_package), "ok");
    const auto new_tree = tree_of(plugins_ / "demo");
    // An update goes through all 12 steps. A fresh install skips the three with "backup_" in their
    // name, which leaves 9 and makes 21 kills in total.
    for (const Step& step : steps) {
      // A fresh install has no previous version to move aside or back.
      if (!update && step.name.find("backup_") != std::string::npos) continue;
      // Rebuilds the starting state, because the step before may have left either version in
      // place.
      fs::remove_all(plugins_);
      if (update) ASSERT_EQ(install(old_package), "ok");
      const std::string label = fmt::format("{} ({})", step.name, update ? "update" : "fresh install");
      // Stops the test if the child was not killed at the step, since the checks below would then
      // say nothing about it.
      ASSERT_TRUE(run_killed_at(step.name, new_package, step.ending)) << label;
      ::testing::internal::CaptureStderr();
      // The repair happens in this scan. The child has been reaped by now, so its transaction has
      // no living owner.
      ASSERT_TRUE(plugins::scan_local_plugins(plugins_)) << label;
      ::testing::internal::GetCapturedStderr();
      // Comparing whole trees also catches a mixture, such as old-only.txt left beside the new
      // code.
      EXPECT_EQ(tree_of(plugins_ / "demo"), step.new_version_stays ? new_tree : old_tree) << label;
      // Only a kill before the first marker leaves its transaction folder.
      EXPECT_EQ(fs::exists(root_), step.name == "stage.folder_created") << label;
    }
  }
}

}  // namespace
}  // namespace tx::plugin_test
