/*
 * Checks how a failure becomes the text a user reads. A 32-bit code is looked up in a table of
 * texts and falls back to the code in hex. An errno value is mapped onto the same texts where one
 * fits, and otherwise keeps the system's own text with its number. An error value is judged by its
 * kind first, then by its errno, and last by the text it carries.
 */
#include "fileops/shell_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace tx::fileops {
namespace {

TEST(ShellErrorText, CodesGiveTheirRowOrTheCodeInUpperCaseHex) {
  // The match is exact: 0x800700B7 has a text, while its neighbour 0x800700B8 falls back. The
  // fallback pads to eight digits, so 1 reads 0x00000001.
  const struct {
    std::uint32_t code;
    std::string text;
  } cases[] = {
      {0x80070002, "File or folder not found"},
      {0x80070003, "Path not found"},
      {0x80070005, "Access denied"},
      {0x80070020, "Item is in use by another program"},
      {0x80070091, "Directory is not empty"},
      {0x800700B7, "Destination already contains an item with that name"},
      {0x80070522, "Administrator rights are required for this operation"},
      {0x80270000, "Windows stopped the operation before completion"},
      {0x80270027, "Source item is in use by another program"},
      {0x80270028, "Destination item is in use by another program"},
      // No row: file exists, a neighbour of a row, zero, a success code.
      {0x80070050, "Windows error 0x80070050"},
      {0x800700B8, "Windows error 0x800700B8"},
      {0x8007000E, "Windows error 0x8007000E"},
      {0, "Windows error 0x00000000"},
      {1, "Windows error 0x00000001"},
  };
  for (const auto& row : cases) {
    // std::hex makes a failing row print its code in the same form as the table.
    EXPECT_EQ(describe_shell_error_code(row.code), row.text) << std::hex << row.code;
  }
}

TEST(ShellErrorText, ErrnoValuesMapOntoTheRowsElseKeepTheSystemsText) {
  // ENOSPC, EIO and EROFS have no matching row, so they show the fallback.
  const struct {
    int errno_value;
    std::string text;
  } cases[] = {
      {ENOENT, "File or folder not found"},
      {EACCES, "Access denied"},
      {EEXIST, "Destination already contains an item with that name"},
      {ENOTEMPTY, "Directory is not empty"},
      {ETXTBSY, "Item is in use by another program"},
      {ENOSPC, "No space left on device (os error 28)"},
      {EIO, "Input/output error (os error 5)"},
      {EROFS, "Read-only file system (os error 30)"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(describe_os_error(row.errno_value), row.text) << row.errno_value;
  }
}

TEST(ShellErrorText, AnErrorValueInUseReadsAsInUseWhateverItsCode) {
  // This error is made from its kind alone, so the text cannot have come from a code.
  EXPECT_EQ(describe_item_error(Error::of_kind(ErrorKind::InUse)), "Item is in use by another program");
  EXPECT_EQ(describe_item_error(Error::from_errno(ENOENT, "/a")), "File or folder not found");
  EXPECT_EQ(describe_item_error(Error::from_errno(ENOSPC)), "No space left on device (os error 28)");
  // With neither the in-use kind nor an errno, the error's own text passes through unchanged.
  EXPECT_EQ(describe_item_error(Error::with_text(ErrorKind::Other, "Source changed")), "Source changed");
}

}  // namespace
}  // namespace tx::fileops
