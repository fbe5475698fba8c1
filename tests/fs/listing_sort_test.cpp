// Orders of the listings: the byte order of the lower-cased names, and the
// stability that keeps equal keys in collected order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/listing_sort.h"

namespace tx::fs {
namespace {

// A pair whose first text must sort strictly before the second; the test checks both directions.
struct OrderCase {
  std::string less;
  std::string greater;
};

TEST(ListingSort, TextOrderIsByteOrderOfLowerCase) {
  // Bytes after lower-casing decide: "file10" precedes "file2" because '1' (31) is below '2' (32),
  // "_" is 5F and "z" 7A, and é begins with C3.
  const std::vector<OrderCase> cases = {
      {"a", "ab"},          // a prefix comes first
      {"file10", "file2"},  // no natural numbers
      {"alpha", "Zeta"},    {"z", "É"},  // no accent folding: é is above every ASCII byte
      {"_under", "Zebra"},  // upper-case Z would precede '_'; z does not
      {"ΟΔΟΣ", "ΟΔΟΣΑ"},    // σ (CF 83) after ς (CF 82)
  };
  for (const OrderCase& c : cases) {
    EXPECT_TRUE(compare_text_lowercase(c.less, c.greater)) << c.less << " < " << c.greater;
    EXPECT_FALSE(compare_text_lowercase(c.greater, c.less)) << c.greater << " > " << c.less;
  }
  // Names that differ only in case tie, neither being less. A stable sort then keeps them as
  // collected.
  EXPECT_FALSE(compare_text_lowercase("Beta", "beta"));
  EXPECT_FALSE(compare_text_lowercase("beta", "Beta"));
}

// Sets just the name and the folder mark, the two fields these orderings are tested on; the rest
// keep their defaults.
DirectoryEntry entry(std::string name, bool is_dir = false) {
  DirectoryEntry e;
  e.name = std::move(name);
  e.is_dir = is_dir;
  return e;
}

std::vector<std::string> names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const DirectoryEntry& e : entries) out.push_back(e.name);
  return out;
}

TEST(ListingSort, DirectoryEntriesFoldersFirstThenNameKeepingTies) {
  std::vector<DirectoryEntry> entries = {
      entry("Beta"), entry("file2"),        entry("alpha"), entry("beta"),
      entry("BETA"), entry("zeta", true),   entry("Alpha"), entry("Docs", true),
      entry("École"), entry("file10"),      entry("docs", true),
  };
  const std::vector<std::string> expected = {"Docs", "docs",  "zeta", "alpha",  "Alpha", "Beta",
                                             "beta", "BETA",  "file10", "file2", "École"};

  // A copy, so that both sorts start from the same collected order and their ties can be compared.
  std::vector<DirectoryEntry> by_comparator = entries;
  // The comparator reports Beta, beta and BETA as equal, so only a stable sort is sure to keep
  // them in that order; std::sort could swap them.
  std::stable_sort(by_comparator.begin(), by_comparator.end(), compare_directory_entries);
  EXPECT_EQ(names(by_comparator), expected);

  // Must give the same order as a stable sort with the comparator, ties included, so a change to
  // one has to be made in both.
  sort_directory_entries(entries);
  EXPECT_EQ(names(entries), expected);
}

TEST(ListingSort, SortByTextLowercaseUsesThePickedKeyAndStaysStable) {
  struct Device {
    std::string label;
    int collected;
  };
  std::vector<Device> devices = {{"phone", 0}, {"Camera", 1}, {"PHONE", 2}, {"camera", 3}};
  // The spelled-out return type makes the key a reference to the label; without it the lambda
  // would return a copy.
  sort_by_text_lowercase(devices, [](const Device& d) -> const std::string& { return d.label; });
  std::vector<int> order;
  for (const Device& d : devices) order.push_back(d.collected);
  // The numbers are the original positions: Camera (1) and camera (3) tie, then phone (0) and
  // PHONE (2), each pair in collected order.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));

  std::vector<Device> empty;
  sort_by_text_lowercase(empty, [](const Device& d) -> const std::string& { return d.label; });
  EXPECT_TRUE(empty.empty());
}

TEST(ListingSort, BrowserEntriesFoldersThenNameThenBytes) {
  struct BrowserEntry {
    std::string name;
    std::string kind;
  };
  // Only the exact kind "folder" goes first, so "a" with kind "Folder" sorts among the tracks.
  // Equal lower-cased names are decided by bytes: "A" (41) before "a" (61), although "a" was
  // collected first.
  std::vector<BrowserEntry> entries = {
      {"Track", "track"}, {"mix", "folder"}, {"zz", "folder"},
      {"a", "Folder"},    {"Mix", "folder"}, {"A", "track"},
  };
  std::stable_sort(entries.begin(), entries.end(), compare_browser_entries<BrowserEntry>);
  std::vector<std::string> order;
  for (const BrowserEntry& e : entries) order.push_back(e.name);
  EXPECT_EQ(order, (std::vector<std::string>{"Mix", "mix", "zz", "A", "a", "Track"}));
}

TEST(ListingSort, ScriptFilesByFolderThenRelativePathThenName) {
  struct Script {
    std::string name;
    std::string source_folder;
    std::string relative_path;
  };
  // The names and paths oppose the expected order on purpose of each step: /A becomes /a and
  // precedes /a/b despite zz.sh, and Sub precedes tools in the same folder, again despite zz.sh.
  const Script a_late{"zz.sh", "/A", "tools"};
  const Script b_early{"aa.sh", "/a/b", ""};
  const Script same_folder_path_first{"zz.sh", "/a", "Sub"};
  const Script same_folder_path_later{"aa.sh", "/A", "tools"};
  EXPECT_TRUE(compare_script_files(a_late, b_early));
  EXPECT_FALSE(compare_script_files(b_early, a_late));
  EXPECT_TRUE(compare_script_files(same_folder_path_first, same_folder_path_later));
  // Folder and relative path are equal here, so the name decides: aa.sh before zz.sh.
  EXPECT_TRUE(compare_script_files(same_folder_path_later, a_late));
  EXPECT_FALSE(compare_script_files(a_late, a_late));
}

TEST(ListingSort, SimilarPicturesByDistanceThenPathComponents) {
  struct Member {
    std::uint64_t distance;
    std::string path;
  };
  // Comparing whole strings would put /p/a-b before /p/a/x.jpg, as '-' (2D) is below '/' (2F). By
  // components "a" is a prefix of "a-b" and comes first.
  std::vector<Member> members = {
      {3, "/p/b.jpg"}, {3, "/p/a-b/x.jpg"}, {0, "/p/z.jpg"}, {3, "/p/a/x.jpg"},
      {3, "p/a.jpg"},  {1, "/q.jpg"},       {3, "/p//a/x.jpg"},
  };
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return compare_by_distance_to_representative(a.distance, a.path, b.distance, b.path);
  });
  std::vector<std::string> order;
  for (const Member& m : members) order.push_back(m.path);
  // The doubled slash adds no component, so /p//a/x.jpg ties with /p/a/x.jpg and stays behind it
  // as collected. The relative path follows the absolute ones of the same distance.
  EXPECT_EQ(order, (std::vector<std::string>{"/p/z.jpg", "/q.jpg", "/p/a/x.jpg", "/p//a/x.jpg",
                                             "/p/a-b/x.jpg", "/p/b.jpg", "p/a.jpg"}));
  // A folder comes before what lies in it, as the path that runs out of components first is the
  // lesser.
  EXPECT_TRUE(compare_paths_by_component("/p", "/p/a"));
  EXPECT_FALSE(compare_paths_by_component("/p/a", "/p"));
}

}  // namespace
}  // namespace tx::fs
