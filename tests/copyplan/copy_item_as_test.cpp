// `copy_item_as_v2` without a stored plan: the one source copied under the
// name the user gave, which must be one name in the destination folder.
#include "copyplan/copy_fixture.h"

namespace tx::copyplan::test {
namespace {

using tx::test::read_file;
using tx::test::write_file;

// Every call uses the same operation id, and start() replaces the reply log. copy_as therefore
// waits for the answer before it returns, so that calls can follow one another in a test.
class CopyItemAs : public ::testing::Test, public CopyWorld {
 public:
  std::string copy_as(const fs::path& from, const fs::path& into, std::string name) {
    start({{"source", from.string()}, {"destination", into.string()}, {"newName", std::move(name)},
           {"opId", "copy-1"}},
          "copy_item_as_v2");
    return reply();
  }
};

TEST_F(CopyItemAs, CopiesAFileAndAFolderUnderTheirNewNames) {
  write_file(source() / "a.txt", "alpha");
  fs::create_directories(source() / "tree" / "sub");
  write_file(source() / "tree" / "sub" / "b", "beta");
  // Blanks, a colon and a backslash (one in the actual name, doubled only in the literal) are
  // ordinary characters in a Linux file name.
  EXPECT_EQ(outcome_of(copy_as(source() / "a.txt", destination(), "a copy: \\1"))["message"],
            "Copied 1 item(s)");
  // This event belongs to the first copy. It is sent while still preparing, so bytes_total is 0
  // although the file holds five bytes.
  EXPECT_EQ(payloads("op-start").front(),
            R"({"op_id":"copy-1","operation":"copy","files_total":1,"bytes_total":0,"phase":"preparing"})");
  // Three dots are an ordinary name, unlike one or two. The three items are tree, sub and b.
  EXPECT_EQ(outcome_of(copy_as(source() / "tree", destination(), "..."))["message"], "Copied 3 item(s)");
  EXPECT_EQ(read_file(destination() / "a copy: \\1"), "alpha");
  EXPECT_EQ(read_file(destination() / "..." / "sub" / "b"), "beta");
  // Into the source's own folder under another name is an ordinary copy.
  EXPECT_EQ(outcome_of(copy_as(source() / "a.txt", source(), "twin.txt"))["success"], true);
  EXPECT_EQ(read_file(source() / "twin.txt"), "alpha");
}

// The first field becomes the suffix of the test's name, where googletest accepts only letters,
// digits and underscores; the second is the name sent with the command.
struct NameCase {
  std::string name;
  std::string new_name;
};

class CopyAsNames : public ::testing::TestWithParam<NameCase>, public CopyWorld {};

TEST_P(CopyAsNames, ThatAreNoSingleNameAreRefusedBeforeAnythingIsRegisteredOrSent) {
  fs::create_directories(source() / "tree");
  write_file(source() / "tree" / "a.txt", "a");
  // This is the folder that holds the source, not the target of the copy, which is destination().
  const fs::path into = source() / "tree";
  start({{"source", (into / "a.txt").string()}, {"destination", destination().string()},
         {"newName", GetParam().new_name}, {"opId", "copy-1"}},
        "copy_item_as_v2");
  EXPECT_EQ(reply(), "err Invalid copy name");
  EXPECT_TRUE(shell().recorded_events().empty());
  EXPECT_FALSE(registry_.get_operation_control("copy-1"));
  EXPECT_TRUE(fs::is_empty(destination()));
  EXPECT_EQ(tx::test::names_in(into), std::vector<std::string>{"a.txt"});
}

// An absolute name matters because joining it to a folder with std::filesystem would drop the
// folder. "a/" is refused although it has only one named part, and the last case needs its
// explicit length to keep the zero byte.
INSTANTIATE_TEST_SUITE_P(Table, CopyAsNames,
                         ::testing::Values(NameCase{"Empty", ""}, NameCase{"Dot", "."},
                                           NameCase{"DotDot", ".."}, NameCase{"UpAndOut", "../x"},
                                           NameCase{"Absolute", "/etc/x"}, NameCase{"TwoLevels", "a/b"},
                                           NameCase{"TrailingSlash", "a/"},
                                           NameCase{"Nul", std::string("a\0b", 3)}),
                         [](const auto& info) { return info.param.name; });

class CopyAsRefusals : public CopyItemAs {};

TEST_F(CopyAsRefusals, TheSameItemAndItsOwnSubtreeAreRefusedAndNothingIsWritten) {
  fs::create_directories(source() / "tree" / "sub");
  write_file(source() / "a.txt", "a");
  // The link gives the source folder a second path, so the same file is reached under a different
  // text and a plain comparison of the two paths would not notice.
  fs::create_symlink(source(), root() / "alias-of-source");
  // This refusal arrives as an "ok" reply whose outcome says success false and counts one failed
  // item, so a caller must read the outcome and not just the reply's kind.
  const std::string same =
      R"(ok {"completed_sources":null,"success":false,"message":"Source and destination are the same item","files_processed":0,"files_failed":1,"partial_success":false,"failed_items":[")" +
      (source() / "a.txt").string() +
      R"(: Source and destination are the same item"],"user_cancelled":false})";
  EXPECT_EQ(copy_as(source() / "a.txt", source(), "a.txt"), same);
  EXPECT_EQ(copy_as(source() / "a.txt", root() / "alias-of-source", "a.txt"), same);
  EXPECT_EQ(outcome_of(copy_as(source() / "tree", source() / "tree" / "sub", "copy"))["message"],
            "Copy was not started: destination is inside a selected source folder");
  // The path leads to an existing file, but joining keeps the ".." in the text, and its presence
  // is enough for an error reply.
  EXPECT_EQ(copy_as(source() / "tree" / ".." / "a.txt", destination(), "b"),
            "err Parent-directory navigation entries cannot be used in file operations");
  EXPECT_EQ(copy_as("::{20D04FE0}", destination(), "b"),
            R"(ok {"completed_sources":null,"success":false,"message":"Copy was not started: Windows Shell namespace paths are not supported here","files_processed":0,"files_failed":1,"partial_success":false,"failed_items":["::{20D04FE0}: Open a filesystem folder or use a dedicated Shell operation."],"user_cancelled":false})");
  // Here the destination is the unsupported path. The answer is an error reply, while the shell
  // path above gives an outcome with a failed item.
  EXPECT_EQ(copy_as(source() / "a.txt", "sftp://host/x", "b"),
            "err Native copy received an archive, device, or provider path; route it through its dedicated executor");
  // Checked once after all the refusals, so it covers each of them.
  EXPECT_TRUE(fs::is_empty(destination()));
  EXPECT_EQ(tx::test::names_in(source() / "tree"), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(source() / "tree" / "sub"));
}

}  // namespace
}  // namespace tx::copyplan::test
