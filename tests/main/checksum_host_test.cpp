// The checksum commands through the headless host, as the interface calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "host_calls.h"
#include "test_support/files.h"

namespace tx {
namespace {

// Sends twelve calls in one batch, nine as the main window and three as a viewer, then checks the
// replies by id. Two small files with known MD5 digests serve as input, and the expected result
// objects double as the input for saving a manifest. The main window's calls cover computing,
// verifying and saving with their failures, while the viewer's must all be refused by name.
TEST(ChecksumHost, CommandsAnswerTheMainWindowAndRefuseAViewer) {
  test::TempDir dir;
  const auto a = (dir.path() / "a.txt").string();
  const auto b = (dir.path() / "b.txt").string();
  std::ofstream(a) << "abc";
  // Writing an empty string still creates the file, which gives the zero-length case.
  std::ofstream(b) << "";
  const auto missing = (dir.path() / "missing").string();
  const auto manifest = (dir.path() / "MD5SUMS").string();
  // The algorithm is in lower case here although call 1 asks for "MD5", so the reply must
  // normalise it. verified is null because computing compares with nothing.
  const json::Value abc = {{"path", a}, {"algorithm", "md5"}, {"hash", "900150983cd24fb0d6963f7d28e17f72"},
                           {"size", 3}, {"verified", nullptr}};
  const json::Value empty = {{"path", b}, {"algorithm", "md5"}, {"hash", "d41d8cd98f00b204e9800998ecf8427e"},
                             {"size", 0}, {"verified", nullptr}};

  const auto main = [](int id, std::string_view command, const json::Value& args) {
    return test::host_call(id, command, args, "main");
  };
  // Shared by call 6 from the main window and call 11 from the viewer, so the window is what makes
  // the difference.
  const json::Value save_args = {{"request", {{"destination", manifest}, {"results", {abc, empty}}}}};
  // Call 12 stands before 9 in the list, which does no harm because replies are looked up by id.
  const auto replies = test::run_host_calls({
      main(1, "compute_checksums", {{"paths", {a, b}}, {"algorithm", "MD5"}}),
      main(2, "compute_checksums", {{"paths", json::Value::array()}, {"algorithm", "md5"}}),
      main(3, "compute_checksums", {{"paths", {a, missing, b}}, {"algorithm", "md5"}}),
      main(4, "verify_checksum", {{"path", a}, {"expected", " 900150983CD24FB0D6963F7D28E17F72\n"}, {"algorithm", "md5"}}),
      main(5, "verify_checksum", {{"path", a}, {"expected", "900150"}, {"algorithm", "md5"}}),
      main(6, "save_checksum_manifest", save_args),
      main(7, "save_checksum_manifest",
           {{"request", {{"destination", (dir.path() / "no" / "x").string()}, {"results", json::Value::array()}}}}),
      main(8, "verify_checksum", {{"path", a}, {"algorithm", "md5"}}),
      main(12, "save_checksum_manifest",
           {{"request", {{"destination", manifest + std::string(1, '\0') + "x"}, {"results", {abc}}}}}),
      test::host_call(9, "compute_checksums", {{"paths", {a}}, {"algorithm", "md5"}}, "viewer-1"),
      test::host_call(10, "verify_checksum", {{"path", a}, {"expected", ""}, {"algorithm", "md5"}}, "viewer-1"),
      test::host_call(11, "save_checksum_manifest", save_args, "viewer-1"),
  });
  EXPECT_EQ(replies.at(1)["ok"], json::Value::array({abc, empty})) << replies.at(1).dump();
  EXPECT_EQ(replies.at(2)["ok"], json::Value::array());
  // One unreadable path fails the whole call: the good files on either side of it yield no partial
  // result.
  EXPECT_EQ(replies.at(3).value("err", std::string()), "No such file or directory (os error 2)");
  // Only the flag changes between the two verify replies. The hash stays the computed one in lower
  // case, even when the expected text was in capitals with blanks around it, or was just the
  // prefix 900150.
  json::Value verified = abc;
  verified["verified"] = true;
  EXPECT_EQ(replies.at(4)["ok"], verified) << replies.at(4).dump();
  verified["verified"] = false;
  EXPECT_EQ(replies.at(5)["ok"], verified) << replies.at(5).dump();
  EXPECT_EQ(replies.at(6)["ok"], nullptr) << replies.at(6).dump();
  // The manifest holds bare file names without their folder, with two spaces after the digest and
  // a newline after each entry.
  EXPECT_EQ(test::read_file(manifest),
            "900150983cd24fb0d6963f7d28e17f72  a.txt\nd41d8cd98f00b204e9800998ecf8427e  b.txt\n");
  EXPECT_EQ(replies.at(7).value("err", std::string()), "No such file or directory (os error 2)");
  // Call 8 leaves out the expected hash, which is an error and not a failed match.
  EXPECT_TRUE(replies.at(8).contains("err")) << replies.at(8).dump();
  // A NUL would end the name early and write another file: refused before any file is touched.
  EXPECT_NE(replies.at(12).value("err", std::string()).find("expected a path without NUL characters"), std::string::npos)
      << replies.at(12).dump();
  EXPECT_EQ(replies.at(9).value("err", std::string()), "Command compute_checksums not allowed by ACL");
  EXPECT_EQ(replies.at(10).value("err", std::string()), "Command verify_checksum not allowed by ACL");
  EXPECT_EQ(replies.at(11).value("err", std::string()), "Command save_checksum_manifest not allowed by ACL");
}

}  // namespace
}  // namespace tx
