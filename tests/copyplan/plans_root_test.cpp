// Where plan sessions go, and that they go nowhere but a private local
// directory of this user.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "copyplan/copy_plan_file_fixture.h"
#include "copyplan/plan_session.h"
#include "copyplan/plans_root.h"
#include "test_support/environment_override.h"

namespace tx::copyplan::test {
namespace {

using tx::test::EnvironmentOverride;
using tx::test::TempDir;

// Covers both sources of the folder: XDG_DATA_HOME when it is an absolute path, and otherwise
// .local/share below HOME.
TEST(PlansRoot, LiesInTheLocalApplicationDataFolder) {
  TempDir dir;
  {
    // The inner block ends this override before the next one of the same variable is made.
    EnvironmentOverride data("XDG_DATA_HOME", dir.path().string());
    EXPECT_EQ(plan_root_folder().folder, dir.path() / "tarvex" / "operation-plans");
    EXPECT_EQ(plan_root_folder().private_base, std::nullopt);
  }
  // A relative value is passed over rather than resolved against the working directory, so the
  // answer comes from HOME.
  EnvironmentOverride relative("XDG_DATA_HOME", "relative/data");
  EnvironmentOverride home("HOME", dir.path().string());
  EXPECT_EQ(plan_root_folder().folder, dir.path() / ".local/share/tarvex/operation-plans");
}

// Each case prepares the root in its own way, then asks for a session there; the expected text is
// "ok" or the refusal.
TEST(PlansRoot, ASessionIsRefusedUnlessTheRootIsAPrivateLocalDirectory) {
  const std::string refused = "Copy plan directory is not a private local directory";
  struct Case {
    const char* what;
    void (*make)(const fs::path& root, const fs::path& elsewhere);
    std::string failure;
  };
  // Write permission for the group or for others is what refuses a folder. Read permission alone
  // is not: 0755 passes while 0770 and 0757 do not.
  const std::vector<Case> cases = {
      {"missing: made 0700", [](const fs::path&, const fs::path&) {}, "ok"},
      {"a file", [](const fs::path& root, const fs::path&) { tx::test::write_file(root, "x"); }, refused},
      {"a link to a folder",
       [](const fs::path& root, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, root); },
       refused},
      {"writable by others",
       [](const fs::path& root, const fs::path&) {
         // The mode passed at creation is cut by the umask, so chmod follows to set the exact bits
         // the case needs.
         fs::create_directory(root);
         ::chmod(root.c_str(), 0757);
       },
       refused},
      {"writable by the group",
       [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0770);
       },
       refused},
      {"readable by others", [](const fs::path& root, const fs::path&) {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0755);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path root = dir.path() / "plans";
    // Gives the link case a real folder to point to, so its refusal is due to the link and not to
    // a missing target.
    fs::create_directory(dir.path() / "elsewhere");
    c.make(root, dir.path() / "elsewhere");
    PlanSessionCounter counter;
    auto session = create_plan_session({root, std::nullopt}, counter);
    EXPECT_EQ(tx::test::result_text(session), c.failure) << c.what;
  }
}

TEST(PlansRoot, ARootThatCannotBeMadeSaysWhy) {
  TempDir dir;
  // A regular file stands where the root's parent should be, so making the folder fails with
  // ENOTDIR, number 20, and the system's reason must reach the caller.
  tx::test::write_file(dir.path() / "file", "x");
  PlanSessionCounter counter;
  EXPECT_EQ(tx::test::result_text(create_plan_session({dir.path() / "file" / "plans", std::nullopt}, counter)),
            "Failed to create copy plan directory: Not a directory (os error 20)");
}

TEST(PlansRoot, ThePrivateTemporaryFolderIsCheckedAsStrictlyAsTheRoot) {
  TempDir dir;
  // This folder is passed as the private base as well as being the parent of the root. The first
  // call has to make it, with mode 0700; the second finds it opened to everyone and must refuse,
  // although the root inside it is still as the first call left it.
  const fs::path base = dir.path() / "tarvex-1000";
  PlanSessionCounter counter;
  {
    auto session = create_plan_session({base / "operation-plans", base}, counter);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(mode_of(base), 0700u);
  }
  ::chmod(base.c_str(), 0777);  // as if another user had made it first
  EXPECT_EQ(tx::test::result_text(create_plan_session({base / "operation-plans", base}, counter)),
            "Copy plan directory is not a private local directory");
}

}  // namespace
}  // namespace tx::copyplan::test
