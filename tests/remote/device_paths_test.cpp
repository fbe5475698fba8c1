// The "DEVICE://" path rules and the small listing rules, as tables.
#include <gtest/gtest.h>

#include "remote/device_paths.h"
#include "test_support/result_text.h"

namespace tx::remote {
namespace {

// Checks the text rules for device paths and listings without touching a device. Segments are
// encoded and decoded, paths are split, joined and recognised, and names, device types and failure
// texts are derived from plain strings. Most tests are tables that compare whole messages, since
// the exact wording is part of what is checked. The helper puts "ok " before a decoded value so
// that a success cannot be mistaken for an error text, and the round trip test covers the encoder
// that later tests use to build their input.
std::string decoded(std::string_view segment) {
  auto result = decode_device_segment(segment);
  return result ? "ok " + *result : result.error().text();
}

// The names from "" to "mtp" run through the lengths that base64 treats differently, with 0, 1, 2
// and 3 bytes in the last group.
TEST(DevicePaths, SegmentsRoundTripEveryLengthAndUtf8) {
  for (std::string_view name : {"", "m", "mt", "mtp", "mtp://Pixel_7_1234/", "file:///tmp/d/Caf%C3%A9",
                                "Fotos Ä € 📷", "a/b\\c?d"}) {
    const std::string segment = encode_device_segment(name);
    // A "/" in a segment would split the path in the wrong place, so the URL alphabet is used,
    // without padding.
    EXPECT_EQ(segment.find_first_of("+/="), std::string::npos) << segment;
    EXPECT_EQ(decoded(segment), "ok " + std::string(name));
  }
  // The bits 11111011 11111111 split into 62, 63 and, filled up with two zeros, 60, which are "-",
  // "_" and "8".
  EXPECT_EQ(encode_device_segment("\xfb\xff"), "-_8");
}

TEST(DevicePaths, DecodingRefusesWithEachCause) {
  // Five symbols leave six bits over, too few for a byte. Three symbols carry 18 bits for two
  // bytes, and the two spare bits must be zero: R stands for 17, which ends in 01, so it is
  // refused and reported by its byte value 82. With two symbols, four spare bits must be zero.
  const struct {
    std::string segment;
    std::string_view text;
  } cases[] = {
      {"bXRw+A", "Invalid device segment: Invalid byte 43, offset 4."},
      {"bX Rw", "Invalid device segment: Invalid byte 32, offset 2."},
      {"bX=Rw", "Invalid device segment: Invalid byte 61, offset 2."},
      {"bXQ=", "Invalid device segment: Invalid padding"},
      {"bXRwA", "Invalid device segment: Encoded text cannot have a 6-bit remainder."},
      {"bXR", "Invalid device segment: Invalid last symbol 82, offset 2."},
      {"bX", "Invalid device segment: Invalid last symbol 88, offset 1."},
      // Well-formed base64url whose bytes are not UTF-8.
      {encode_device_segment("ab\xff"), "Invalid UTF-8 in device segment: invalid utf-8 sequence of 1 bytes from index 2"},
      {encode_device_segment("a\xe2\x82"), "Invalid UTF-8 in device segment: incomplete utf-8 byte sequence from index 1"},
      {encode_device_segment("a\xe2\x82x"), "Invalid UTF-8 in device segment: invalid utf-8 sequence of 2 bytes from index 1"},
      {encode_device_segment("\xed\xa0\x80"), "Invalid UTF-8 in device segment: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // The UTF-8 rows tell a sequence cut off by the end of the text, called incomplete, from one
  // broken by a following byte, which counts two bad bytes. The last row encodes a surrogate,
  // which UTF-8 does not allow, and its first byte alone is blamed.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.segment), c.text) << c.segment;
}

TEST(DevicePaths, SplittingDropsPrefixesAndEmptyPieces) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split_device_path("DEVICE://"), Pieces{});
  EXPECT_EQ(split_device_path("DEVICE:///"), Pieces{});
  EXPECT_EQ(split_device_path("DEVICE:////"), Pieces{});
  // A repeated prefix is removed as well, and the empty piece between the doubled slashes is
  // dropped.
  EXPECT_EQ(split_device_path("DEVICE://DEVICE://a//b/"), (Pieces{"a", "b"}));
  EXPECT_EQ(split_device_path("DEVICE://a/b"), (Pieces{"a", "b"}));
  // Only the exact prefix goes: a lower-case one stays as the first piece.
  EXPECT_EQ(split_device_path("device://a"), (Pieces{"device:", "a"}));
  // With no piece left there is no leaf to decode, so the path itself is the error.
  EXPECT_EQ(tx::test::result_text(decode_device_path_leaf("DEVICE:///")), "Invalid DEVICE path");
  // The count says how many leading pieces to join; here c is left out, and the folder path closes
  // with "/".
  EXPECT_EQ(join_device_folder_path({"a", "b", "c"}, 2), "DEVICE://a/b/");
}

// This test is looser than splitting, which removes the exact prefix alone. In the dotless i row
// the literal is broken in two because c and e are hex digits and would otherwise be read as part
// of the escape before them.
TEST(DevicePaths, TheRoutingTestIgnoresLetterCase) {
  EXPECT_TRUE(is_device_path("DEVICE://x"));
  EXPECT_TRUE(is_device_path("device://x"));
  // U+0131 (dotless i) upper-cases to I.
  EXPECT_TRUE(is_device_path("dev\xc4\xb1" "ce://x"));
  // The prefix counts at the start of the path alone.
  EXPECT_FALSE(is_device_path("/home/DEVICE://x"));
  EXPECT_FALSE(is_device_path("DEVICE:/"));
}

TEST(DevicePaths, ProgressNamesAreDecodedLastComponents) {
  const std::string device = encode_device_segment("mtp://Pixel/");
  const std::string item = encode_device_segment("mtp://Pixel/DCIM/Caf%C3%A9%20photo.jpg");
  // The segment is decoded first and then the percent escapes of its last component, so %C3%A9
  // becomes é and %20 a space.
  EXPECT_EQ(device_progress_name("DEVICE://" + device + "/" + item), "Café photo.jpg");
  EXPECT_EQ(device_progress_name("/home/me/a.txt"), "/home/me/a.txt");
  EXPECT_EQ(device_progress_name("DEVICE://"), "DEVICE://");
  // A name ending in "/" has no last component: the path as sent.
  EXPECT_EQ(device_progress_name("DEVICE://" + device), "DEVICE://" + device);
}

// The phone words are tried first: "Galaxy Camera 2" contains Camera and is still a phone. Letter
// case does not matter, and a label without a known word is "portable".
TEST(DevicePaths, DeviceTypesFollowTheWordLists) {
  const struct {
    std::string_view label, type;
  } cases[] = {{"Galaxy Camera 2", "phone"}, {"SONY alpha", "camera"}, {"sOnY", "camera"},
               {"Kindle", "portable"},       {"My iPhone", "phone"},   {"GoPro HERO", "camera"}};
  for (const auto& c : cases) EXPECT_EQ(device_type_of_label(c.label), c.type) << c.label;
}

TEST(DevicePaths, ListedNamesGainTheExtensionOnlyWhenMissing) {
  const struct {
    std::string_view display, parsing, name;
    bool is_dir;
    std::string_view listed;
  } cases[] = {
      {"IMG_0001", "mtp://p/IMG_0001.JPG", "IMG_0001.JPG", false, "IMG_0001.JPG"},
      {"IMG_0001.jpg", "mtp://p/IMG_0001.JPG", "IMG_0001.JPG", false, "IMG_0001.jpg"},
      {"Holiday.2024", "mtp://p/Holiday.2024", "Holiday.2024", true, "Holiday.2024"},
      // An unusable extension in the name: the parsing name's is tried.
      {"clip", "mtp://p/clip.mp4", "clip.has space", false, "clip.mp4"},
      {"clip", "mtp://p/clip.abcdefghijklmnopq", "clip.abcdefghijklmnopq", false, "clip"},
      {"notes", "mtp://p/notes", "notes", false, "notes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_listing_name(c.display, c.parsing, c.name, c.is_dir), c.listed) << c.display;
  // Spaces around the text go and a leading dot is not doubled.
  EXPECT_EQ(normalize_device_extension("  .mp4 "), ".mp4");
  EXPECT_EQ(normalize_device_extension("a.b"), std::nullopt);
  // The limit of 16 characters does not count the dot, which is added when missing.
  EXPECT_EQ(normalize_device_extension(std::string(16, 'x')), "." + std::string(16, 'x'));
  EXPECT_EQ(normalize_device_extension(std::string(17, 'x')), std::nullopt);
}

// The message is the same in each row, so the code is all that varies with the kind. Quotes inside
// the message are escaped, and so are backslashes.
TEST(DevicePaths, FailureDescriptionsCarryTheNearestCode) {
  const struct {
    ErrorKind kind;
    std::string_view text;
  } cases[] = {
      {ErrorKind::NotFound, R"(Error { code: HRESULT(0x80070002), message: "No such \"file\"" })"},
      {ErrorKind::Denied, R"(Error { code: HRESULT(0x80070005), message: "No such \"file\"" })"},
      {ErrorKind::Exists, R"(Error { code: HRESULT(0x800700B7), message: "No such \"file\"" })"},
      {ErrorKind::NoSpace, R"(Error { code: HRESULT(0x80070070), message: "No such \"file\"" })"},
      {ErrorKind::Invalid, R"(Error { code: HRESULT(0x8007007B), message: "No such \"file\"" })"},
      {ErrorKind::Unsupported, R"(Error { code: HRESULT(0x80004001), message: "No such \"file\"" })"},
      {ErrorKind::Cancelled, R"(Error { code: HRESULT(0x800704C7), message: "No such \"file\"" })"},
      {ErrorKind::Io, R"(Error { code: HRESULT(0x80004005), message: "No such \"file\"" })"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_device_failure(Error::with_text(c.kind, "No such \"file\"")), c.text);
  EXPECT_EQ(describe_device_failure(Error::with_text(ErrorKind::Io, R"(a\b)")),
            R"(Error { code: HRESULT(0x80004005), message: "a\\b" })");
}

TEST(DevicePaths, TheDeviceGoneOutcomeDiscardsCounts) {
  // Three items were asked for, and all three count as failed with none processed. The second
  // argument does not appear in the message.
  const auto outcome = device_unavailable_outcome(3, "anything");
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.message, "Portable device is no longer available");
  EXPECT_EQ(outcome.files_processed, 0u);
  EXPECT_EQ(outcome.files_failed, 3u);
  EXPECT_FALSE(outcome.partial_success);
  EXPECT_TRUE(outcome.failed_items.empty());
  // Not set at all, which differs from a list that is present but empty.
  EXPECT_FALSE(outcome.completed_sources.has_value());
}

}  // namespace
}  // namespace tx::remote
