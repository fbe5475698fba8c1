// Packing a plugin folder: what the walk takes and skips, the refusals in
// their order, the limits at their edges, the archive as outside tools read
// it, and a failed export that leaves the earlier package alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "official_fixture.h"
#include "plugins/plugin_packing.h"
#include "test_support/environment_override.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

namespace fs = std::filesystem;
using plugins::PackageFileSet;

class Packing : public ::testing::Test {
 protected:
  // The defaults stand for an ordinary export from the main window, so a test spells out only what
  // differs.
  Result<std::string> pack(const std::string& id, bool official = false, std::string_view window = "main") {
    return plugins::pack_plugin(plugins_, window, id, official);
  }
  // An empty string means that the export succeeded, so comparing with "" is how the limit test
  // expects success.
  std::string failure(const std::string& id, bool official = false, std::string_view window = "main") {
    auto packed = pack(id, official, window);
    return packed ? "" : packed.error().text();
  }
  // A non-zero exit is recorded as a test failure, but the output is still returned and the test
  // goes on.
  static std::string tool(const std::string& program, const std::vector<std::string>& args) {
    const auto result = test::run_process(program, args, "");
    EXPECT_EQ(result.exit_code, 0) << program << ": " << result.err;
    return result.out;
  }
  // Directory iteration has no fixed order, hence the sort. The iterator throws if the packed
  // folder does not exist, so calling this also requires that an export has created it.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(plugins_ / "packed")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir root_;
  fs::path plugins_ = root_.path() / "plugins";
};

TEST_F(Packing, OrdinaryExportTakesTheListedFoldersInByteOrder) {
  const fs::path folder = plugins_ / "demo";
  // Seven of these twelve files are packed. Of the subfolders only media and media/screenshots are
  // entered, so src, node_modules, dev and media/deep stay out, while media/dev is a plain file
  // and goes in. The .txx suffix is skipped in lower case only, which lets old.TXX through.
  for (const char* name : {"plugin.json", "index.js", "README.md", "media/icon.png", "media/dev", "media/screenshots/01.png",
                           "node_modules/x.js", "src/a.js", "dev/SPEC.md", "old.txx", "old.TXX", "media/deep/x.png"})
    write_file(folder / name, std::string("content of ") + name);
  // Links below skipped folders are never looked at.
  fs::create_symlink("/etc/passwd", folder / "node_modules" / "link");
  fs::create_symlink("/etc/passwd", folder / "dev" / "link");

  // In POSIX notation UTC+14 lies fourteen hours behind UTC: at 13:00 UTC the local clock shows
  // 23:00 of the day before. The C library picks up the new value through tzset.
  const test::EnvironmentOverride far_zone("TZ", "UTC+14");
  ::tzset();
  const std::time_t before = std::time(nullptr);
  auto packed = pack("demo");
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ(*packed, fs::canonical(plugins_ / "packed" / "demo.txx").string());

  const std::string names = tool("/usr/bin/unzip", {"-Z1", *packed});
  // unzip -Z1 lists names in archive order. Sorting is by the bytes of the whole path, so the
  // capital R of README.md comes before every lower-case name.
  EXPECT_EQ(names, "README.md\nindex.js\nmedia/dev\nmedia/icon.png\nmedia/screenshots/01.png\nold.TXX\nplugin.json\n");
  EXPECT_NE(tool("/usr/bin/unzip", {"-t", *packed}).find("No errors detected"), std::string::npos);
  EXPECT_EQ(tool("/usr/bin/unzip", {"-p", *packed, "media/icon.png"}), "content of media/icon.png");

  // zipinfo shows the stored MS-DOS fields as they are: they must be the UTC
  // clock, not the far zone's local time.
  const std::string listing = tool("/usr/bin/zipinfo", {"-T", *packed});
  std::tm utc{};
  gmtime_r(&before, &utc);
  // tm_year counts from 1900 and tm_mon from 0. The closing dot matches the one that zipinfo -T
  // prints between date and time.
  const std::string day = fmt::format("{:04}{:02}{:02}.", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  std::istringstream lines(listing);
  int entries = 0;
  for (std::string line; std::getline(lines, line);) {
    // Lines for regular files begin with "-", the first character of their mode; header and
    // summary lines are passed over.
    if (!line.starts_with("-")) continue;
    ++entries;
    EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
    // defN is zipinfo's mark for deflate at normal level, so a stored entry would fail here.
    EXPECT_NE(line.find(" defN "), std::string::npos) << line;
    EXPECT_NE(line.find(" " + day), std::string::npos) << line << " wants " << day;
  }
  // Without this count the loop would pass unnoticed if no line matched at all.
  EXPECT_EQ(entries, 7);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"demo.txx"});
}

// An ordinary export does not ask for plugin.json: a folder with nothing but notes.txt is packed
// as it is.
TEST_F(Packing, OrdinaryExportOfAnEmptyFolderAndAFolderWithoutManifest) {
  fs::create_directories(plugins_ / "bare");
  write_file(plugins_ / "bare" / "notes.txt", "n");
  auto packed = pack("bare");
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ(tool("/usr/bin/unzip", {"-Z1", *packed}), "notes.txt\n");
}

TEST_F(Packing, RefusalsInTheirOrder) {
  write_file(plugins_ / "file-plugin", "not a folder");
  fs::create_directories(plugins_ / "real");
  fs::create_symlink(plugins_ / "real", plugins_ / "linked");
  write_file(plugins_ / "with-link" / "a.js", "a");
  // The target lies in the same folder and is harmless, yet the link is refused: links are
  // rejected for what they are, not for where they lead.
  fs::create_symlink("a.js", plugins_ / "with-link" / "b.js");
  write_file(plugins_ / "media-link" / "a.js", "a");
  fs::create_directories(plugins_ / "media-link" / "media");
  // The link takes the place of a folder that the walk does enter, unlike the links below
  // node_modules in the test above.
  fs::create_symlink("/etc", plugins_ / "media-link" / "media" / "screenshots");
  fs::create_directories(plugins_ / "with-fifo");
  ASSERT_EQ(::mkfifo((plugins_ / "with-fifo" / "pipe").c_str(), 0600), 0);
  write_file(plugins_ / "bad-name" / "ok.js", "a");
  // Linux allows any byte but "/" and NUL in a file name, so a name that is not valid UTF-8 can
  // really occur.
  write_file(plugins_ / "bad-name" / "\xFF.js", "a");

  write_file_set(plugins_ / "sample-tool", official_files("sample-tool"));
  write_file_set(plugins_ / "stale", official_files("stale"));
  // An ordinary export skips old.txx and the src folder silently; a store export has to name them
  // and refuse.
  write_file(plugins_ / "stale" / "old.txx", "x");
  write_file_set(plugins_ / "extra-dir", official_files("extra-dir"));
  write_file(plugins_ / "extra-dir" / "src" / "a.js", "x");
  // The folder is called other-id but its files were made for sample-tool, which sets up the
  // identity mismatch.
  write_file_set(plugins_ / "other-id", official_files("sample-tool"));
  write_file_set(plugins_ / "no-catalog", official_files("no-catalog"));
  fs::remove(plugins_ / "no-catalog" / "catalog.json");

  // The first two cases share the bad id ../x. From another window the store export is refused for
  // the window, so that check comes before the one on the id.
  const struct {
    std::string id;
    bool official;
    std::string window;
    std::string expected;
  } cases[] = {
      {"../x", true, "viewer-1", "Store export requires the main window"},
      {"../x", false, "main",
       "Plugin id may only contain ASCII letters, numbers, '.', '-', and '_' and must start with a letter or number"},
      {"absent", false, "main", "Plugin directory not found: " + (plugins_ / "absent").string()},
      {"file-plugin", false, "main", "Plugin directory missing"},
      {"linked", false, "main", "Package links/reparse points are forbidden"},
      {"with-link", false, "main", "Package links/reparse points are forbidden"},
      {"media-link", false, "main", "Package links/reparse points are forbidden"},
      {"with-fifo", false, "main", "Package links/reparse points are forbidden"},
      {"bad-name", false, "main", "Non-UTF8 package entry"},
      {"stale", true, "main", "Unlisted package file: old.txx"},
      {"extra-dir", true, "main", "Unlisted package directory: src"},
      {"no-catalog", true, "main", "Official package requires catalog.json"},
      {"other-id", true, "main", "Export folder/manifest identity mismatch"},
  };
  for (const auto& test_case : cases)
    EXPECT_EQ(failure(test_case.id, test_case.official, test_case.window), test_case.expected) << test_case.id;
  // Nothing in this test creates the packed folder, so it exists only because an export did, and
  // no refusal left a file in it.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Packing, OutputFolderMustBeAnOrdinaryFolder) {
  write_file(plugins_ / "demo" / "a.js", "a");
  fs::create_directories(root_.path() / "elsewhere");
  // The link leads to a real folder, so a check that follows links would accept it and the package
  // would land outside plugins_.
  fs::create_symlink(root_.path() / "elsewhere", plugins_ / "packed");
  EXPECT_EQ(failure("demo"), "Package links/reparse points are forbidden");
  // fs::remove deletes the link itself and leaves its target in place.
  fs::remove(plugins_ / "packed");
  write_file(plugins_ / "packed", "file");
  EXPECT_EQ(failure("demo"), "Package output must be an ordinary directory");
}

TEST_F(Packing, StoreExportIsVerifiedAndNamedAfterTheVersion) {
  PackageFileSet files = official_files("sample-tool", 2);
  write_file_set(plugins_ / "sample-tool", files);
  // A dev folder does not stop a store export, while src in the refusal test does.
  write_file(plugins_ / "sample-tool" / "dev" / "SPEC.md", "notes");
  auto packed = pack("sample-tool", true);
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ(fs::path(*packed).filename(), "sample-tool-1.0.0-store.txx");
  EXPECT_TRUE(plugins::verify_official_archive(*packed));
  // Each listed file is read back with unzip and must match byte for byte.
  for (const auto& [name, bytes] : files) EXPECT_EQ(tool("/usr/bin/unzip", {"-p", *packed, name}), bytes) << name;
}

TEST_F(Packing, LimitsAtTheirEdges) {
  const fs::path many = plugins_ / "many";
  // 2000 files at the top and 48 in media make 2048, so the count has to run across folders. The
  // file added later in media/screenshots is number 2049.
  for (int i = 0; i < 2048; ++i) write_file(many / (i < 2000 ? fmt::format("f{:04}", i) : fmt::format("media/m{:04}", i)), "x");
  EXPECT_EQ(failure("many"), "");
  write_file(many / "media" / "screenshots" / "one-more", "x");
  EXPECT_EQ(failure("many"), "Package exceeds extracted-size/entry limit");

  const fs::path large = plugins_ / "large";
  // Limit - 10 and 10 bytes add up to exactly the limit, which is still allowed; the single byte
  // of c.bin goes one past it.
  write_file(large / "a.bin", std::string(plugins::kPackageByteLimit - 10, 'a'));
  write_file(large / "b.bin", std::string(10, 'b'));
  EXPECT_EQ(failure("large"), "");
  write_file(large / "c.bin", "c");
  EXPECT_EQ(failure("large"), "Package exceeds extracted-size/entry limit");
}

TEST_F(Packing, AFailedExportKeepsTheEarlierPackage) {
  write_file(plugins_ / "demo" / "index.js", "first");
  auto first = pack("demo");
  ASSERT_TRUE(first);
  write_file(plugins_ / "demo" / "index.js", "second");
  // Both exports use the name demo.txx, so the second has to replace the first.
  auto second = pack("demo");
  ASSERT_TRUE(second);
  EXPECT_EQ(tool("/usr/bin/unzip", {"-p", *second, "index.js"}), "second");

  // The next export fails in the walk, on a named pipe that appeared.
  ASSERT_EQ(::mkfifo((plugins_ / "demo" / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(failure("demo"), "Package links/reparse points are forbidden");
  // The path is the one the failed export would have written to, so finding "second" there shows
  // that the finished package was not touched.
  EXPECT_EQ(tool("/usr/bin/unzip", {"-p", *second, "index.js"}), "second");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"demo.txx"});
}

TEST_F(Packing, AFailureAfterWritingLeavesNoTemporaryFile) {
  // The package is written, flushed and verified, then cannot be moved over
  // the folder that stands under its name.
  write_file_set(plugins_ / "sample-tool", official_files("sample-tool"));
  // A file cannot be renamed over a directory, and the subfolder keeps this one from being empty,
  // so it could not simply be removed to make room either.
  fs::create_directories(plugins_ / "packed" / "sample-tool-1.0.0-store.txx" / "occupied");
  const std::string text = failure("sample-tool", true);
  EXPECT_NE(text.find("os error"), std::string::npos) << text;
  // The one name left is the folder created above, so the temporary file is gone.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"sample-tool-1.0.0-store.txx"});
}

}  // namespace
}  // namespace tx::plugin_test
