/*
 * Checks how a viewer window saves a transformed copy of an image it was given. The signature
 * table tests content recognition alone, while the fixture tests go through the whole save. In
 * those, a source is first registered for a window, then a save is tried and its result compared
 * as text, "ok" or the exact error message. Between them they fix who may save, which target names
 * and content pass, the size limit, and that neither a refusal nor a failed write changes what is
 * on disk.
 */
#include "viewers/viewer_image_copy.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/durable_write.h"
#include "test_support/files.h"
#include "viewer_test_support.h"

namespace tx::viewers {
namespace {

using viewer_test::ViewerTree;
using viewer_test::outcome;

// Zero padding lets a bare signature reach an exact length: the 8-byte PNG signature with pad_to
// 262,144 gives 262,144 bytes. Text already that long is kept whole, never cut.
std::vector<std::uint8_t> bytes_of(std::string_view text, std::size_t pad_to = 0) {
  std::vector<std::uint8_t> out(text.begin(), text.end());
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

// Only the leading signature is real; the saves that accept this show that the image behind it is
// not decoded.
const std::vector<std::uint8_t> kPng = bytes_of("\x89PNG\r\n\x1a\n rest");
// The space after \xE0 also ends the escape, since a hex escape takes in every hex digit that
// follows it.
const std::vector<std::uint8_t> kJpeg = bytes_of("\xFF\xD8\xFF\xE0 rest");


TEST(ImageSignatures, Table) {
  using enum ImageSignature;
  // Rows with a NUL byte give their length, because a view built from the bare literal would stop
  // at the NUL and "MM\0*" would shrink to "MM". The avif literals are split so that \x1C does not
  // swallow the "f" of "ftyp". Those two rows differ only in their fourth byte, and only the first
  // is recognised.
  const std::pair<std::string_view, ImageSignature> cases[] = {
      {"\x89PNG\r\n\x1a\n", Png},     {"\xFF\xD8\xFF", Other},      {"GIF87a", Other},
      {"RIFFxxxxWEBP", Other},        {std::string_view("MM\0*", 4), Other},
      {std::string_view("II*\0", 4), Other},                        {"BM", Other},
      {std::string_view("\0\0\1\0", 4), Other},                     {"P4", Other},
      {"P8", None},                   {"qoif", Other},              {"farbfeld", Other},
      {std::string_view("\0\0\0\x1C" "ftypavif", 12), Other},       {std::string_view("\0\0\0\x18" "ftypavif", 12), None},
      {"B", None},                    {"", None},                   {"%PDF-1.7", None},
  };
  for (const auto& [content, expected] : cases)
    EXPECT_EQ(recognise_image(bytes_of(content)), expected) << content;
}

// A new fixture is built for each test, so neither files nor registrations carry over from one to
// the next.
class ImageCopies : public ::testing::Test {
 protected:
  // Registers as "main", the caller that owns grants. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void allow(std::string label, const std::string& path, bool directory) {
    ASSERT_TRUE(register_viewer_resource(security_, "main", std::move(label), path, directory));
  }
  // `window` is the label of the window asking to save, so a test can ask under a label that holds
  // no registration.
  std::string save(std::string_view window, const std::string& source, const std::string& target,
                   const std::vector<std::uint8_t>& content) {
    return outcome(save_viewer_image_copy(security_, window, source, target, content));
  }
  ViewerTree tree_;
  ViewerSecurity security_;
};

// The steps build on each other: the copy made by the first "ok" is the obstacle for the next
// save, and the source must still hold "original" near the end.
TEST_F(ImageCopies, FileRegistration) {
  const std::string source = tree_.file("Pics/IMG_7.JPG", "original");
  allow("viewer-1", source, false);
  // "main" made the registration but has none of its own, and the save looks for one under the
  // asking label.
  EXPECT_EQ(save("main", source, tree_.at("Pics/IMG_7_rotated.jpg"), kJpeg), "Viewer is not registered");
  EXPECT_EQ(save("viewer-1", tree_.file("Pics/other.jpg"), tree_.at("Pics/other_rotated.jpg"), kJpeg),
            "Viewer image source denied");
  // PNG bytes under a .jpg name are accepted: for this source the content must be a recognised
  // image but need not match the extension.
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/IMG_7_rotated.jpg"), kPng), "ok");
  EXPECT_EQ(test::read_file(tree_.at("Pics/IMG_7_rotated.jpg")), std::string(kPng.begin(), kPng.end()));
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/IMG_7_rotated.jpg"), kJpeg), "File exists (os error 17)");
  EXPECT_EQ(test::read_file(tree_.at("Pics/IMG_7_rotated.jpg")), std::string(kPng.begin(), kPng.end()))
      << "never over a file";
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/IMG_7_rotated_2.jpg"), kJpeg), "ok");
  // The name must keep the source's extension, compared without case: .jpg fits IMG_7.JPG, .png
  // does not.
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/IMG_7_edited.png"), kPng), "Viewer image copy denied");
  // Without an edit suffix the name is refused, here one that differs from the source only in the
  // case of its extension.
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/IMG_7.jpg"), kPng), "Viewer image copy denied");
  // This name is valid and free, so this refusal and the next come from the content: first empty,
  // then no known signature.
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/IMG_7_edited.jpg"), {}), "Viewer image copy denied");
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/IMG_7_edited.jpg"), bytes_of("plain text")),
            "Viewer image copy denied");
  EXPECT_EQ(test::read_file(source), "original");
  // A dangling link is a taken name too.
  std::filesystem::create_symlink(tree_.at("nowhere"), tree_.at("Pics/IMG_7_flipped.jpg"));
  // exists() follows links and would call this name free, so the save has to fail on the link
  // itself. Writing through it would create "nowhere", which the next check rules out.
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/IMG_7_flipped.jpg"), kJpeg), "File exists (os error 17)");
  EXPECT_FALSE(std::filesystem::exists(tree_.at("nowhere")));
}

TEST_F(ImageCopies, SizeLimitIsExact) {
  const std::string source = tree_.file("a.png");
  allow("viewer-1", source, false);
  // The oversized save comes first under the same name: had it left a file behind, the save at the
  // exact limit would report "File exists" instead of "ok".
  EXPECT_EQ(save("viewer-1", source, tree_.at("a_edited.png"), bytes_of("\x89PNG\r\n\x1a\n", kMaxImageCopyBytes + 1)),
            "Viewer image copy denied");
  EXPECT_EQ(save("viewer-1", source, tree_.at("a_edited.png"), bytes_of("\x89PNG\r\n\x1a\n", kMaxImageCopyBytes)),
            "ok");
  EXPECT_EQ(std::filesystem::file_size(tree_.at("a_edited.png")), kMaxImageCopyBytes);
}

TEST_F(ImageCopies, FolderRegistrationNamesAfterTheSource) {
  allow("viewer-1", tree_.folder("Pics"), true);
  const std::string source = tree_.file("Pics/Sub/b.webp");
  // The target lies inside the registered folder but not beside the source in Pics/Sub, so the
  // registration alone is not enough.
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/b_edited.webp"), kPng), "Viewer image copy denied");
  EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/Sub/b_edited.webp"), kPng), "ok");
}

TEST_F(ImageCopies, ModernFormatsAreCopiedAsPng) {
  const std::string source = tree_.file("a.jxl");
  allow("viewer-1", source, false);
  // For a .jxl source the copy takes a .png name, so this name passes and the JPEG content is what
  // fails, with a message of its own. Next, the source's own extension is refused even with PNG
  // content.
  EXPECT_EQ(save("viewer-1", source, tree_.at("a_flipped.png"), kJpeg),
            "Transformed JPEG XL/AVIF copies must contain PNG data");
  EXPECT_EQ(save("viewer-1", source, tree_.at("a_flipped.jxl"), kPng), "Viewer image copy denied");
  EXPECT_EQ(save("viewer-1", source, tree_.at("a_flipped.png"), kPng), "ok");
}

TEST_F(ImageCopies, LocationRegistrationCannotSave) {
  // Registering a location succeeds, so the refusal below comes from the save.
  allow("viewer-1", "DEVICE://phone/DCIM/a.jpg", false);
  EXPECT_EQ(save("viewer-1", "DEVICE://phone/DCIM/a.jpg", "DEVICE://phone/DCIM/a_edited.jpg", kJpeg),
            "Viewer resource unavailable");
}

// A write that the file-size limit cuts short (one short write, then EFBIG)
// leaves neither the target nor a temporary behind, whether the bytes went to
// an unnamed file or, where there are none, to a named temporary.
TEST_F(ImageCopies, FailedWriteLeavesNothing) {
  const std::string source = tree_.file("Pics/a.png");
  allow("viewer-1", source, false);
  const std::vector<std::uint8_t> content = bytes_of("\x89PNG\r\n\x1a\n", 256 * 1024);
  for (const bool named : {false, true}) {
    platform::testing::force_named_temporaries(named);
    // SIGXFSZ would by default kill the process at the limit; ignored, it lets the write return
    // EFBIG.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so the old value can be put back without privileges. At 64
    // KiB against 256 KiB of content, the first write is cut short and the next one fails.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and judged only after limit and handler are restored, so that reporting
    // and the later saves do not run under the small limit.
    const std::string result = save("viewer-1", source, tree_.at("Pics/a_edited.png"), content);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, "File too large (os error 27)") << "named " << named;
    EXPECT_EQ(test::names_in(tree_.at("Pics")), std::vector<std::string>{"a.png"}) << "named " << named;
    // Without the limit the named path publishes only while the name is free.
    EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/a_edited.png"), kPng), "ok");
    EXPECT_EQ(save("viewer-1", source, tree_.at("Pics/a_edited.png"), kPng), "File exists (os error 17)");
    // Frees the name, so the second pass again starts with a.png alone in the folder.
    std::filesystem::remove(tree_.at("Pics/a_edited.png"));
  }
  // Switches the forced mode off again so that it does not reach later tests.
  platform::testing::force_named_temporaries(false);
}

}  // namespace
}  // namespace tx::viewers
