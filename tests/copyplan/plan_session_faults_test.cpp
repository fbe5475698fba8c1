// A plans root on a file system that fills while a plan spills: the writer
// says why and no session is left. Runs as root in a child with a private
// mount namespace, so nothing outside ever sees the small file system.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "copyplan/copy_plan_file_fixture.h"
#include "copyplan/copy_plan_file_writer.h"

namespace tx::copyplan::test {
namespace {

// The scenario's failure, or the empty text when it held.
[[noreturn]] void in_own_mount_namespace(std::string (*scenario)()) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "no private mount namespace\n");
    ::_exit(2);
  }
  const std::string failure = scenario();
  std::fprintf(stderr, "%s\n", failure.c_str());
  ::_exit(failure.empty() ? 0 : 1);
}

// Pushes entries with long names until the writer fails; its text, or none.
std::string fill_until_refused(CopyPlanWriter& writer) {
  const std::string name(100, 'n');
  for (int at = 0; at < 100'000; ++at) {
    auto pushed = writer.push_entry(file_entry(fmt::format("/s/{}{}", name, at), "/t/" + name));
    if (!pushed) return pushed.error().text();
  }
  auto finished = std::move(writer).finish();
  return finished ? std::string() : finished.error().text();
}

class PlanSessionFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  }
};

TEST_F(PlanSessionFaults, ASpillThatFillsTheFileSystemLeavesNoSession) {
  EXPECT_EXIT(in_own_mount_namespace([] {
    tx::test::TempDir dir;
    const fs::path small = dir.path() / "data";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) return std::string("no tmpfs");
    const fs::path root = small / "tarvex" / "operation-plans";
    PlanSessionCounter counter;
    std::string text;
    {
      CopyPlanWriter writer({root, std::nullopt}, counter);
      text = fill_until_refused(writer);
    }
    if (text != "Failed to write copy plan: No space left on device (os error 28)") return "text: " + text;
    if (!tx::test::names_in(root).empty()) return std::string("a session is left");
    return std::string();
  }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tx::copyplan::test
