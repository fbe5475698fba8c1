// `copy_items_v2` without a stored plan, from the command to the files: what
// is copied and how, the events and the reply, and the refusals before
// anything changes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "copyplan/copy_fixture.h"

namespace tx::copyplan::test {
namespace {

using tx::test::read_file;
using tx::test::write_file;

class CopyItems : public ::testing::Test, public CopyWorld {};

TEST_F(CopyItems, CopiesATreeWithModesTimesAttributesAndLinksKeptAsLinks) {
  const fs::path tree = source() / "tree";
  fs::create_directories(tree / "sub" / "empty");
  write_file(tree / "a.txt", "alpha");
  write_file(tree / "sub" / "b.bin", std::string(100'000, 'b'));
  ::chmod((tree / "a.txt").c_str(), 0640);
  ::chmod((tree / "sub").c_str(), 0750);
  ::setxattr((tree / "a.txt").c_str(), "user.note", "kept", 4, 0);
  // The first entry is the access time, the second the modification time. Its fraction of a second
  // shows whether the copy keeps more than whole seconds.
  const struct timespec times[2] = {{1'600'000'000, 0}, {1'500'000'000, 123'456'700}};
  ::utimensat(AT_FDCWD, (tree / "a.txt").c_str(), times, 0);
  fs::create_symlink("a.txt", tree / "to-a");
  // The folder "missing" does not exist, so the link cannot be followed, and tidying its text
  // would turn it into "sub". The copy must carry the text over unchanged.
  fs::create_symlink("missing/../sub", tree / "to-sub");
  ::chmod(tree.c_str(), 0555);  // a read-only source folder is still filled

  const std::string reply = copy({tree});
  ::chmod(tree.c_str(), 0755);
  const fs::path copied = destination() / "tree";
  const json::Value outcome = outcome_of(reply);
  // Seven items: tree, a.txt, sub, b.bin, empty and the two links. The top folder and the empty
  // one count too.
  EXPECT_EQ(outcome["message"], "Copied 7 item(s)");
  EXPECT_EQ(outcome["success"], true);
  EXPECT_EQ(outcome["files_processed"], 7);
  EXPECT_EQ(outcome["failed_items"], json::Value::array());
  // Sorted first, so the test does not depend on the order in which items finish.
  std::vector<std::string> completed = outcome["completed_sources"].get<std::vector<std::string>>();
  std::ranges::sort(completed);
  EXPECT_EQ(completed, (std::vector<std::string>{tree, tree / "a.txt", tree / "sub", tree / "sub/b.bin",
                                                 tree / "sub/empty", tree / "to-a", tree / "to-sub"}));
  EXPECT_EQ(read_file(copied / "a.txt"), "alpha");
  EXPECT_EQ(read_file(copied / "sub" / "b.bin"), std::string(100'000, 'b'));
  EXPECT_TRUE(fs::is_directory(copied / "sub" / "empty"));
  EXPECT_EQ(mode_of(copied / "a.txt"), 0640u);
  EXPECT_EQ(mode_of(copied / "sub"), 0750u);
  // Read before the folder is made writable again; without write permission an ordinary user could
  // not remove its entries.
  EXPECT_EQ(mode_of(copied), 0555u);
  ::chmod(copied.c_str(), 0755);
  struct stat info {};
  ::stat((copied / "a.txt").c_str(), &info);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(info.st_mtim.tv_nsec, 123'456'700);
  // The attribute is stored as four bytes with no terminator, and the zeroed buffer supplies one.
  // The value is compared only where the attribute can be read, since some file systems have no
  // user attributes.
  char note[8] = {};
  if (::getxattr((copied / "a.txt").c_str(), "user.note", note, sizeof note) >= 0) {
    EXPECT_STREQ(note, "kept");
  }
  EXPECT_TRUE(fs::is_symlink(copied / "to-a"));
  EXPECT_EQ(fs::read_symlink(copied / "to-a"), "a.txt");
  EXPECT_EQ(fs::read_symlink(copied / "to-sub"), "missing/../sub");
  EXPECT_EQ(tx::test::names_in(copied), (std::vector<std::string>{"a.txt", "sub", "to-a", "to-sub"}));

  const auto names = event_names();
  // Guards the indexed access below. Start, two phases and completion make four, so at least one
  // further event is required between them.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), "op-start");
  EXPECT_EQ(names[1], "op-phase");
  EXPECT_EQ(names.back(), "op-complete");
  // files_total is 1 although seven items are copied: one source was passed, and the tree has not
  // been counted at this stage.
  EXPECT_EQ(payloads("op-start").front(),
            R"({"op_id":"copy-1","operation":"copy","files_total":1,"bytes_total":0,"phase":"preparing"})");
  EXPECT_EQ(payloads("op-phase"),
            (std::vector<std::string>{R"({"op_id":"copy-1","operation":"copy","phase":"executing"})",
                                      R"({"op_id":"copy-1","operation":"copy","phase":"finalizing"})"}));
  // By the time the reply is here the operation id must be free again and no admission still held.
  EXPECT_FALSE(registry_.get_operation_control("copy-1"));
  EXPECT_EQ(registry_.admitted_count(), 0u);
}

}  // namespace
}  // namespace tx::copyplan::test
