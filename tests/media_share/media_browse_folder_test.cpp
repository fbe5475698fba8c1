// Browse of a folder on disk: the same answer as a full listing paged, each
// Browse seeing the folder as it is now, and an entry that changes between
// the count and its page left out of both.
#include "share/media_browse_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "share/media_control.h"
#include "test_support/temp_dir.h"

namespace tx::share {
namespace media_browse_folder_test {

constexpr std::string_view kOrigin = "http://10.77.0.1:8080";

// Replaces a file that already exists. The stream is a temporary, closed at the end of the
// statement, so the new size is on disk when this returns.
void write_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A share of one folder, made of real entries in a temporary directory. Tests change that
// directory between calls and compare what Browse answers.
class BrowseFolderOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(root() / "sub");
    write_file(root() / "A.jpg", 10);
    write_file(root() / "b.MP4", 20);
    write_file(root() / "notes.txt", 30);
    write_file(root() / "c.mp3", 5);
    // The link and the pipe carry a media extension on purpose: their names would pass, so it
    // takes their file type to leave them out.
    std::filesystem::create_symlink(root() / "c.mp3", root() / "link.mp3");
    ASSERT_EQ(::mkfifo((root() / "pipe.mp3").c_str(), 0600), 0);
    share_.id = std::string(48, 'a');
    share_.folder_contents = true;
    share_.local_storage = true;
    SharedResource resource;
    resource.kind = ResourceKind::Folder;
    // The share holds an open descriptor of the folder beside its path. O_DIRECTORY makes the open
    // fail if the path is not a directory.
    resource.handle = platform::FileHandle(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    resource.canonical_path = root().string();
    resource.display_name = "music";
    share_.resources.push_back(std::move(resource));
  }

  const std::filesystem::path& root() const { return dir_.path(); }

  std::map<std::string, std::string> arguments(std::string_view sort, std::string_view start, std::string_view count) {
    return {{"ObjectID", "0"},           {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"},
            {"StartingIndex", std::string(start)}, {"RequestedCount", std::string(count)}, {"SortCriteria", std::string(sort)}};
  }
  // Gives the answer's XML, or "fault" and the code, so that either outcome compares as text. The
  // defaults ask for the whole folder in listing order.
  std::string browse_text(std::string_view sort = "", std::string_view start = "0", std::string_view count = "0") {
    auto outputs = browse(share_, kOrigin, arguments(sort, start, count));
    if (auto* fault = std::get_if<ControlFault>(&outputs)) return "fault " + std::to_string(static_cast<int>(*fault));
    return std::get<std::string>(outputs);
  }
  // Opens the share's top folder anew on each call. std::get throws if the target is something
  // other than a folder still to be listed, which fails the test.
  FolderToList opened_top() {
    OpenedTarget opened = open_share_target(share_, {});
    return std::move(std::get<FolderToList>(opened));
  }

  test::TempDir dir_;
  ShareContext share_;
};

TEST_F(BrowseFolderOnDisk, AnswersAsTheFullListingPaged) {
  const auto listed = resolve_share_target(share_, {});
  // A reference into listed, which has to stay alive for the whole loop.
  const auto& entries = std::get<ShareListing>(listed).entries;
  const std::string stream_base = std::string(kOrigin) + "/_tx/" + share_.id + "/stream/";
  for (const char* sort : {"", "+dc:title", "-dc:title"}) {
    // For each order: the whole folder, two entries from the second on, and a start past the last
    // of the four, which must give an empty page with the same total.
    for (const auto& [start, count] : std::vector<std::pair<const char*, const char*>>{{"0", "0"}, {"1", "2"}, {"9", "0"}}) {
      const auto expected = browse_children(
          entries, std::get<BrowseArguments>(read_browse_arguments(arguments(sort, start, count))), stream_base, share_.id);
      EXPECT_EQ(browse_text(sort, start, count), expected) << sort << " " << start << " " << count;
    }
  }
  EXPECT_NE(browse_text().find("<TotalMatches>4</TotalMatches>"), std::string::npos)
      << "sub, A.jpg, b.MP4 and c.mp3; not the text file, the link or the pipe";
}

TEST_F(BrowseFolderOnDisk, EachBrowseSeesTheFolderAsItIsNow) {
  // Keeping first alive matters: were it freed, a new listing could get the same address and the
  // comparison of pointers would fail by chance.
  const auto first = std::get<std::shared_ptr<const BrowseFolder>>(browse_folder_entries(share_, opened_top()));
  EXPECT_NE(std::get<std::shared_ptr<const BrowseFolder>>(browse_folder_entries(share_, opened_top())), first)
      << "a listing kept from an earlier Browse";

  // Same name, new size: c.mp3 goes from 5 to 4096 bytes, so sizes must be read afresh as well as
  // names.
  write_file(root() / "c.mp3", 4096);
  EXPECT_NE(browse_text().find("size=&quot;4096&quot;"), std::string::npos);
  write_file(root() / "d.mp3", 1);
  EXPECT_NE(browse_text().find("<TotalMatches>5</TotalMatches>"), std::string::npos) << "a new file not shown at once";
  std::filesystem::remove(root() / "d.mp3");
  EXPECT_NE(browse_text().find("<TotalMatches>4</TotalMatches>"), std::string::npos) << "a removed file still shown";
}

TEST_F(BrowseFolderOnDisk, AnEntrySwappedAfterTheCountLeavesThePageAndTheTotal) {
  // The folder is opened and its names are taken before the swap, so the page below is built from
  // names whose entries have since changed.
  const FolderToList folder = opened_top();
  const auto names = std::get<std::shared_ptr<const BrowseFolder>>(browse_folder_entries(share_, folder));
  std::filesystem::remove(root() / "b.MP4");
  ASSERT_EQ(::mkfifo((root() / "b.MP4").c_str(), 0600), 0);
  std::filesystem::remove(root() / "sub");
  // This link leads to a real directory, so a check that followed links would still take sub for a
  // folder.
  std::filesystem::create_symlink(root(), root() / "sub");
  const auto args = std::get<BrowseArguments>(read_browse_arguments(arguments("", "0", "0")));
  const std::string text = browse_folder_children(*names, folder, args, "http://h/s/", share_.id);
  EXPECT_EQ(text.find("b.MP4"), std::string::npos) << text;
  // The DIDL is escaped inside the answer, so a title of sub stands between an escaped closing and
  // an escaped opening bracket.
  EXPECT_EQ(text.find("&gt;sub&lt;"), std::string::npos) << text;
  // Of the four names counted, b.MP4 and sub drop out, leaving A.jpg and c.mp3 in both numbers.
  EXPECT_NE(text.find("<NumberReturned>2</NumberReturned><TotalMatches>2</TotalMatches>"), std::string::npos) << text;
}

}  // namespace media_browse_folder_test
}  // namespace tx::share
