// A move across file systems whose selected folder is exchanged for a link
// to another folder after its first files were copied and named, just
// before their sources are removed: the sources go from the folder that was
// read, the entries after them are still read there, the other folder is
// neither read nor touched, the exchanged item fails and stays, and every
// file is whole somewhere. Both forms of the move: the
// item engine's and the one that skips existing items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fileops/durable_file_move.h"
#include "fileops/move_operation.h"
#include "fileops/skip_existing_move.h"
#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::test::OperationsWorld;
using tx::test::names_in;
using tx::test::read_file;

// What the hook exchanges; a plain function pointer cannot capture.
std::string exchanged_folder;
std::atomic<bool> exchanged{false};

// The first batch to finish finds `sel` moved aside to `sel-old` and a
// link named `sel` leading to `other` in its place.
void exchange_selected_folder() {
  if (exchanged.exchange(true)) return;
  const fs::path folder = exchanged_folder;
  fs::rename(folder, folder.parent_path() / "sel-old");
  fs::create_directory_symlink(folder.parent_path() / "other", folder);
}

// Source and destination on file systems of their own, so files are
// copied, named and only then removed.
class SourceExchange : public ::testing::Test {
 protected:
  SourceExchange() {
    fs::create_directories(dir_.path() / "a");
    fs::create_directories(dir_.path() / "b");
  }
  ~SourceExchange() override { fileops::testing::set_before_sources_removed_hook(nullptr); }

  fs::path at(std::string_view name) const { return dir_.path() / name; }

  // Mounts both, lays out the selection and the other folder (the same
  // names, other content) and arms the exchange; false when not mounted.
  bool prepare() {
    if (!tx::test::mount_tmpfs(at("a"), false, "16m") || !tx::test::mount_tmpfs(at("b"), false, "16m"))
      return false;
    // "early" ends first: its file is the first to go, before the
    // exchange; "f1" and "sub" are read after it.
    fs::create_directories(at("a/sel/early"));
    fs::create_directories(at("a/sel/sub"));
    tx::test::write_file(at("a/sel/early/f0"), "zero");
    tx::test::write_file(at("a/sel/f1"), "one");
    tx::test::write_file(at("a/sel/sub/f2"), "two");
    fs::create_directories(at("a/other/sub"));
    tx::test::write_file(at("a/other/f1"), "other one");
    tx::test::write_file(at("a/other/sub/f2"), "other two");
    tx::test::write_file(at("a/other/keep"), "keep");
    exchanged_folder = at("a/sel").string();
    exchanged = false;
    fileops::testing::set_before_sources_removed_hook(&exchange_selected_folder);
    return true;
  }

  // Where everything ended up, as one text; the hook must have run.
  std::string what_is_where() const {
    std::string text = exchanged ? "" : "never exchanged; ";
    text += "other: " + read_file(at("a/other/f1")) + "," + read_file(at("a/other/sub/f2")) + "," +
            read_file(at("a/other/keep"));
    text += " | moved: " + read_file(at("b/sel/early/f0")) + "," + read_file(at("b/sel/f1")) + "," +
            read_file(at("b/sel/sub/f2"));
    text += " | link kept: " + std::to_string(fs::is_symlink(at("a/sel")));
    text += " | left at the source: " + std::to_string(names_in(at("a/sel-old")).size());
    return text;
  }

  tx::test::TempDir dir_;
};

constexpr std::string_view kExpected =
    "other: other one,other two,keep | moved: zero,one,two | link kept: 1 | left at the source: 0";

bool names_the_replaced_folder(const std::vector<std::string>& failures, std::string_view folder) {
  for (const std::string& failure : failures) {
    if (failure.find(folder) != std::string::npos &&
        failure.find(kSourceReplacedText) != std::string::npos)
      return true;
  }
  return false;
}

TEST_F(SourceExchange, TheItemEngineMoveRemovesOnlyWhatItReadAndFailsTheExchangedFolder) {
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    if (!prepare()) return "mount failed";
    OperationsWorld world;
    const auto control = *world.registry_.register_operation_control("op-7");
    auto moving = std::async(std::launch::async, [&] {
      return run_move_operation(world.app(), {at("a/sel").string()}, at("b").string(), "op-7", control,
                                world.registry_);
    });
    // The failed source is asked about; skipping it ends the move.
    if (!operations::test::eventually([&] { return !world.payloads("op-prompt").empty(); }))
      return "no question about the exchanged folder";
    world.registry_.deliver_prompt_choice("op-7", operations::PromptChoice::Skip);
    const auto outcome = moving.get();
    if (!outcome) return "error: " + outcome.error().text();
    std::string text = what_is_where();
    if (outcome->success || !names_the_replaced_folder(outcome->failed_items, "sel"))
      text += " | outcome: " + outcome->message;
    return text;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, kExpected);
}

TEST_F(SourceExchange, TheSkipExistingMoveNeverFollowsTheLinkAndFailsTheExchangedFolder) {
  const auto answer = tx::test::in_private_mounts([&]() -> std::string {
    if (!prepare()) return "mount failed";
    OperationsWorld world;
    const auto control = *world.registry_.register_operation_control("move-1");
    const records::FileOperationOutcome outcome = move_items_skipping_existing(
        {.app = world.app(), .registry = world.registry_, .op_id = "move-1", .control = control},
        std::vector<std::string>{at("a/sel").string()}, at("b").string());
    std::string text = what_is_where();
    const std::vector<std::string> expected_failures{
        at("a/sel").string() + ": " + std::string(kSourceReplacedText)};
    if (outcome.failed_items != expected_failures || outcome.files_processed != 3)
      text += " | outcome: " + outcome.message;
    return text;
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, kExpected);
}

}  // namespace
}  // namespace tx::fileops
