// A plans root on a file system that fills while a plan spills: the writer
// says why and no session is left. Runs as root in a child with a private
// mount namespace, so nothing outside ever sees the small file system.
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "copyplan/copy_plan_file_fixture.h"
#include "copyplan/copy_plan_file_writer.h"
#include "test_support/private_mounts.h"

namespace tx::copyplan::test {
namespace {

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
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
  }
};

TEST_F(PlanSessionFaults, ASpillThatFillsTheFileSystemLeavesNoSession) {
  const auto answer = tx::test::in_private_mounts([]() -> std::string {
    tx::test::TempDir dir;
    const fs::path small = dir.path() / "data";
    fs::create_directories(small);
    if (!tx::test::mount_tmpfs(small, false, "256k")) return "no tmpfs";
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
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace tx::copyplan::test
