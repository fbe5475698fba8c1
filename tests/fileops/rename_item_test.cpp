// `rename_item_v2` as the page calls it: the new name's rule, a taken name
// never replaced, the item's own name, a link that leads nowhere, a root,
// and a closing application.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "operations/operations_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::test::OperationsWorld;

// One row of the table below. names_after is compared as an exact list, so its names must stand in
// the order names_in gives, which is sorted in these rows.
struct RenameCase {
  std::string old_name;  // in the test's folder; a leading "/" names an absolute path
  std::string new_name;
  std::string reply;     // "{dir}" stands for the test's folder
  std::vector<std::string> names_after;
};

class RenameItem : public ::testing::TestWithParam<RenameCase>, public OperationsWorld {
 protected:
  // Each row gets a new object and so a fresh folder with the same three names. The link's target
  // is never created.
  RenameItem() {
    tx::test::write_file(dir_.path() / "a", "a");
    tx::test::write_file(dir_.path() / "taken", "taken");
    fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  }
  tx::test::TempDir dir_;
};

TEST_P(RenameItem, RenamesInPlaceOrRefuses) {
  const RenameCase& c = GetParam();
  const std::string old_path = c.old_name.starts_with("/") ? c.old_name : (dir_.path() / c.old_name).string();
  std::string reply = c.reply;
  // The folder's path is known only at run time, so the rows carry a placeholder. The 5 is the
  // length of "{dir}", and just the first one is replaced.
  if (const auto at = reply.find("{dir}"); at != std::string::npos) reply.replace(at, 5, dir_.path().string());
  EXPECT_EQ(run("rename_item_v2", {{"oldPath", old_path}, {"newName", c.new_name}}), reply);
  EXPECT_EQ(tx::test::names_in(dir_.path()), c.names_after);
  // Checked after each row, because the list of names alone would look the same if "a" had been
  // written over "taken".
  EXPECT_EQ(tx::test::read_file(dir_.path() / "taken"), "taken");
  // Whether the rename succeeded or was refused, it must not leave an operation admitted in the
  // registry.
  EXPECT_EQ(registry_.admitted_count(), 0u);
}

// Renaming "a" to "a" succeeds and is not treated as a clash with itself. An empty name leaves
// nothing after the colon in its reply. The dangling link counts as a missing source although its
// name is in the folder, and "/" is refused because it has no parent.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenameItem,
    ::testing::Values(
        RenameCase{"a", "b", "ok null", {"b", "dangling", "taken"}},
        // Backslashes and colons are ordinary characters here.
        RenameCase{"a", "..\\x:y", "ok null", {"..\\x:y", "dangling", "taken"}},
        RenameCase{"a", "a", "ok null", {"a", "dangling", "taken"}},
        RenameCase{"a", "taken", "err Rename failed: File exists (os error 17)", {"a", "dangling", "taken"}},
        RenameCase{"a", "", "err Invalid new name: ", {"a", "dangling", "taken"}},
        RenameCase{"a", ".", "err Invalid new name: .", {"a", "dangling", "taken"}},
        RenameCase{"a", "..", "err Invalid new name: ..", {"a", "dangling", "taken"}},
        RenameCase{"a", "sub/x", "err Invalid new name: sub/x", {"a", "dangling", "taken"}},
        RenameCase{"missing", "b", "err Source does not exist: {dir}/missing", {"a", "dangling", "taken"}},
        RenameCase{"dangling", "b", "err Source does not exist: {dir}/dangling", {"a", "dangling", "taken"}},
        RenameCase{"/", "b", "err Cannot get parent directory", {"a", "dangling", "taken"}}));

// A plain fixture, since this case needs no row of the table.
class RenameWhileClosing : public ::testing::Test, public OperationsWorld {};

TEST_F(RenameWhileClosing, IsRefusedAndChangesNothing) {
  const tx::test::TempDir dir;
  tx::test::write_file(dir.path() / "a", "a");
  // The state is set before the call, and both names are valid, so the closing state is the one
  // reason left to refuse.
  registry_.store_close_state(operations::AppCloseState::CloseCommitted);
  EXPECT_EQ(run("rename_item_v2", {{"oldPath", (dir.path() / "a").string()}, {"newName", "b"}}),
            "err Application is closing");
  EXPECT_EQ(tx::test::names_in(dir.path()), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace tx::fileops
