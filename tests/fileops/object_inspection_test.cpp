/*
 * Builds a temporary folder with a file, a folder, a fifo and three symbolic links, then compares
 * what inspect_path_object reports with fixed expectations. One test checks successful results as
 * whole values, so kind, tag and link target must agree together. The other checks complete error
 * texts. The fixture makes the entries in its constructor, so each test starts from its own set.
 */
#include "fileops/object_inspection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

using records::InspectedPathObject;
using records::LocalObjectKind;
namespace stdfs = std::filesystem;

class ObjectInspection : public ::testing::Test {
 protected:
  ObjectInspection() {
    test::write_file(dir_ / "file", "x");
    stdfs::create_directory(dir_ / "folder");
    stdfs::create_symlink("file", dir_ / "to-file");
    stdfs::create_symlink(dir_ / "folder", dir_ / "to-folder");
    stdfs::create_symlink("missing/../target", dir_ / "dangling");
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
  }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }

  test::TempDir temp_;
  // Must stay below temp_: members are initialised in the order they are declared, and this one
  // reads temp_.
  stdfs::path dir_ = temp_.path();
};

TEST_F(ObjectInspection, KindsTagsAndTargetsAreReadFromTheEntryItself) {
  constexpr std::uint32_t kLink = records::kReparseTagSymlink;
  const struct {
    std::string name;
    InspectedPathObject expected;
  } cases[] = {
      {"file", {.kind = LocalObjectKind::RegularFile}},
      {"folder", {.kind = LocalObjectKind::RegularDirectory}},
      {"folder/", {.kind = LocalObjectKind::RegularDirectory}},
      {"fifo", {.kind = LocalObjectKind::RegularFile}},
      {"to-file", {LocalObjectKind::SymlinkFile, kLink, "file"}},
      {"to-folder", {LocalObjectKind::SymlinkDirectory, kLink, at("folder")}},
      // A trailing separator must not lead through the link.
      {"to-folder/", {LocalObjectKind::SymlinkDirectory, kLink, at("folder")}},
      {"to-folder/.", {LocalObjectKind::SymlinkDirectory, kLink, at("folder")}},
      // Whether the target exists plays no part; the text is kept as stored.
      {"dangling", {LocalObjectKind::SymlinkFile, kLink, "missing/../target"}},
  };
  for (const auto& row : cases) {
    const auto inspected = inspect_path_object(at(row.name));
    ASSERT_TRUE(inspected) << row.name << ": " << inspected.error().text();
    EXPECT_EQ(*inspected, row.expected) << row.name;
  }
}

TEST_F(ObjectInspection, FailuresNameThePathAsGiven) {
  // The doubled slash has to come back in the message, which shows that the error quotes the
  // caller's text and not a tidied path.
  const std::string missing = at("none") + "//";
  EXPECT_EQ(test::result_text(inspect_path_object(missing)),
            "Cannot inspect " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(test::result_text(inspect_path_object(at("file/below"))),
            "Cannot inspect " + at("file/below") + ": Not a directory (os error 20)");
  // Built in pieces because a plain literal would end at the zero byte. Cut short there, the path
  // would name "file", which exists, so the expected error shows that the text was not truncated.
  const std::string with_nul = at("file") + std::string(1, '\0') + "x";
  EXPECT_EQ(test::result_text(inspect_path_object(with_nul)),
            "Cannot inspect " + with_nul + ": Invalid argument (os error 22)");
}

}  // namespace
}  // namespace tx::fileops
