// The forms of files on the clipboard that other programs read.
#include <gtest/gtest.h>

#include "shell/gtk/file_clipboard.h"

namespace tx::shell::gtk {
namespace {

TEST(FileClipboard, CopyAndCutCarryTheSameFilesInTheirOrder) {
  // The paths are deliberately unsorted. The second one holds a four-byte character, which must be
  // escaped byte by byte, and a literal percent sign, which must itself become %25.
  const std::vector<std::string> paths{"/b/z file.txt", "/a/\xF0\x9F\x98\x80%.txt", "/c"};
  const auto copy = file_clipboard_contents(paths, ClipboardEffect::Copy);
  const auto cut = file_clipboard_contents(paths, ClipboardEffect::Move);
  EXPECT_EQ(copy.copied_files,
            "copy\nfile:///b/z%20file.txt\nfile:///a/%F0%9F%98%80%25.txt\nfile:///c");
  // Dropping four characters removes "copy" but keeps the newline, so only the first word may
  // differ.
  EXPECT_EQ(cut.copied_files, "cut" + copy.copied_files.substr(4));
  EXPECT_EQ(copy.uri_list, "file:///b/z%20file.txt\r\nfile:///a/%F0%9F%98%80%25.txt\r\nfile:///c\r\n");
  EXPECT_EQ(copy.text, "/b/z file.txt\n/a/\xF0\x9F\x98\x80%.txt\n/c");
  EXPECT_EQ(cut.uri_list, copy.uri_list);
}

}  // namespace
}  // namespace tx::shell::gtk
