// Cloud placeholder state: the classification, the default of no
// placeholders at all, and the simulation that gives items placeholder marks.
#include "platform/cloud_placeholder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include "platform/file_attributes.h"
#include "platform/file_handle.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {
namespace stdfs = std::filesystem;

TEST(CloudPlaceholder, ClassifiesAttributesAndState) {
  // The two bases differ only in the directory bit. Each row adds pin, recall or offline flags to
  // one of them, so the effect of a single flag can be read off the table.
  constexpr std::uint32_t kPlaceholder = kPlaceholderStatePlaceholder;
  constexpr std::uint32_t kFolder = kAttributeDirectory | kAttributeReparsePoint;
  constexpr std::uint32_t kFile = kAttributeReparsePoint;
  struct Case {
    const char* label;
    PlaceholderMarks marks;
    std::optional<std::string_view> expected;
  };
  // The rows fix which mark wins. Without the placeholder bit there is no answer, whatever the pin
  // says. For files, missing data beats the pin: pinned and partial gives "cloud", pinned alone
  // "pinned". For folders the partial bit changes nothing, and only the pin flags move them away
  // from "cloud-folder".
  const Case cases[] = {
      {"folder without pin flags", {kFolder, kPlaceholder}, "cloud-folder"},
      {"partial folder without pin flags", {kFolder, kPlaceholder | kPlaceholderStatePartial}, "cloud-folder"},
      {"pinned folder with local content", {kFolder | kAttributePinned, kPlaceholder}, "pinned"},
      {"unpinned folder", {kFolder | kAttributeUnpinned, kPlaceholder}, "local"},
      {"cloud-only file", {kFile, kPlaceholder | kPlaceholderStatePartial}, "cloud"},
      {"recalled on access", {kFile | kAttributeRecallOnDataAccess, kPlaceholder}, "cloud"},
      {"recalled on open", {kFile | kAttributeRecallOnOpen, kPlaceholder}, "cloud"},
      {"offline", {kFile | kAttributeOffline, kPlaceholder}, "cloud"},
      {"pinned but partial", {kFile | kAttributePinned, kPlaceholder | kPlaceholderStatePartial}, "cloud"},
      {"fully local", {kFile, kPlaceholder}, "local"},
      {"pinned", {kFile | kAttributePinned, kPlaceholder}, "pinned"},
      {"no placeholder bit", {kFile | kAttributePinned, kPlaceholderStatePartial}, std::nullopt},
      {"invalid state", {kFolder, kPlaceholderStateInvalid}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_placeholder(c.marks), c.expected) << c.label;
}

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(file()) << "data";
    stdfs::create_directory(folder());
    stdfs::create_symlink(file(), dir_.path() / "link");
  }
  std::string file() const { return (dir_.path() / "file").string(); }
  std::string folder() const { return (dir_.path() / "folder").string(); }
  // With flags 0 the attribute is created or replaced, so a test can mark the same item again and
  // again. An empty value still creates the attribute, which is not the same as having none.
  void mark(const std::string& path, std::string_view value) {
    ASSERT_EQ(::setxattr(path.c_str(), XattrPlaceholderSource::kAttributeName, value.data(),
                         value.size(), 0),
              0);
  }
  // Callers use the returned handle as a temporary. It lives to the end of the full expression, so
  // the descriptor from get() stays open during the call it is passed to.
  platform::FileHandle open(const std::string& path) {
    return platform::FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  test::TempDir dir_;
};

TEST_F(CloudFixture, WithoutASourceNothingIsAPlaceholder) {
  // The mark is really on the file; with no source active nobody reads it, so the file counts as
  // an ordinary one and may be opened.
  mark(file(), "partial");
  EXPECT_EQ(active_placeholder_source(), nullptr);
  EXPECT_EQ(get_cloud_placeholder_state(file()), std::nullopt);
  EXPECT_TRUE(ensure_cloud_file_available(open(file()).get()));
}

TEST_F(CloudFixture, SimulatedPlaceholdersAnswerTheirState) {
  const XattrPlaceholderSource simulation;
  // The scope refers to the simulation, which is therefore declared first and destroyed last.
  const ScopedPlaceholderSource scope(simulation);
  EXPECT_EQ(get_cloud_placeholder_state(file()), std::nullopt);
  EXPECT_EQ(get_cloud_placeholder_state(dir_.path().string() + "/link"), std::nullopt);
  // The attribute alone makes the file a placeholder; with no words in it, nothing is missing, so
  // the state is "local".
  mark(file(), "");
  EXPECT_EQ(get_cloud_placeholder_state(file()), "local");
  // As in the table above, a recall mark outweighs the pin.
  mark(file(), "pinned,recall-on-data-access");
  EXPECT_EQ(get_cloud_placeholder_state(file()), "cloud");
  // One unknown word voids the whole value: the answer is none, and not "pinned" from the word
  // that is known.
  mark(file(), "pinned,bogus");
  EXPECT_EQ(get_cloud_placeholder_state(file()), std::nullopt);
  mark(folder(), "");
  EXPECT_EQ(get_cloud_placeholder_state(folder()), "cloud-folder");
  // The length 2 keeps the NUL and the "x" in the string. A system call would stop at the NUL and
  // see the marked folder itself, so the path has to be refused before it gets there.
  EXPECT_EQ(get_cloud_placeholder_state(folder() + std::string("\0x", 2)), std::nullopt);
  EXPECT_EQ(get_cloud_placeholder_state(dir_.path().string() + "/missing"), std::nullopt);
}

TEST_F(CloudFixture, FilesWhoseDataIsNotLocalAreRefused) {
  const XattrPlaceholderSource simulation;
  const ScopedPlaceholderSource scope(simulation);
  EXPECT_TRUE(ensure_cloud_file_available(open(file()).get()));
  struct Case {
    std::string_view marks;
    bool available;
  };
  // The same split as in the classification: what reads as "local" or "pinned" may be opened, what
  // reads as "cloud" may not, and the pin does not help a partial file.
  const Case cases[] = {{"", true},        {"pinned", true},          {"partial", false},
                        {"offline", false}, {"recall-on-open", false}, {"pinned,partial", false}};
  for (const Case& c : cases) {
    mark(file(), c.marks);
    const auto available = ensure_cloud_file_available(open(file()).get());
    EXPECT_EQ(available.has_value(), c.available) << c.marks;
    // The error text exists only on a refusal, so it is read only in those rows.
    if (!c.available) {
      EXPECT_EQ(available.error().text(), "Cloud file must be downloaded before opening Map");
    }
  }
  mark(folder(), "");
  // A folder passes although its state is "cloud-folder"; the refusal is about file data.
  EXPECT_TRUE(ensure_cloud_file_available(open(folder()).get()));
  // -1 is no open descriptor, so the state cannot be read. That ends in a refusal with its own
  // text and is not taken for an ordinary file.
  const auto unverifiable = ensure_cloud_file_available(-1);
  ASSERT_FALSE(unverifiable);
  EXPECT_EQ(unverifiable.error().text(), "Cannot verify cloud availability");
}

}  // namespace
}  // namespace tx::platform
