// Reusing opened ZIP archives: a closed archive's handle serves the next
// open of the same unchanged file, never a replaced or rewritten one, and
// never two readers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>

#include "archive/member_read.h"
#include "archive/zip_handle_cache.h"
#include "archive/zip_reader.h"
#include "archive_fixtures.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

std::string member_text(ZipArchive& zip, std::uint64_t index) {
  auto info = zip.entry_info(index);
  EXPECT_TRUE(info) << info.error().text();
  auto source = zip.open_entry(index, *info, nullptr);
  EXPECT_TRUE(source) << source.error().text();
  std::string text;
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = (*source)->read(buffer);
    EXPECT_TRUE(got) << got.error().text();
    if (!got || *got == 0) break;
    text.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return text;
}

std::string bytes_of(const ArchiveFileResponse& response) {
  const auto& bytes = std::get<ArchiveFileResponse::Bytes>(response.content).data;
  return {bytes.begin(), bytes.end()};
}

std::uint64_t reuses() { return zip_handle_cache().counts().reuses; }

TEST(ZipHandleCache, LaterReadsOfOneArchiveReuseItsOpenedDirectory) {
  zip_handle_cache().clear();
  ArchiveFolder folder;
  const auto zip = folder.python_zip("docs.zip", {{"a.txt", "first"}, {"sub/b.txt", "second"}, {"c.txt", "third"}});
  const auto before = reuses();
  EXPECT_EQ(bytes_of(*read_archive_member(zip, "a.txt", std::nullopt)), "first");
  EXPECT_EQ(bytes_of(*read_archive_member(zip, "sub/b.txt", std::nullopt)), "second");
  EXPECT_EQ(bytes_of(*read_archive_member(zip, "C.TXT", std::nullopt)), "third");
  EXPECT_EQ(reuses() - before, 2u);
  // A failed read leaves no error behind for the next reader of the handle.
  auto missing = read_archive_member(zip, "none.txt", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "File not found in archive: none.txt");
  EXPECT_EQ(bytes_of(*read_archive_member(zip, "a.txt", std::nullopt)), "first");
  EXPECT_EQ(reuses() - before, 4u);
}

// The same size and times as the archive read before, so only the file's
// identity tells the two apart.
TEST(ZipHandleCache, AReplacedOrRewrittenArchiveIsReadAfresh) {
  struct Case {
    const char* name;
    bool by_rename;
    long mtime_nsec_shift;
  };
  for (const Case& c : {Case{"renamed over, equal size and mtime", true, 0},
                        Case{"rewritten in place, mtime 1 ns later", false, 1}}) {
    SCOPED_TRACE(c.name);
    zip_handle_cache().clear();
    ArchiveFolder folder;
    const auto zip = folder.python_zip("a.zip", {{"note.txt", "old text"}}, "ZIP_STORED");
    const auto fresh = folder.python_zip("b.zip", {{"note.txt", "new text"}}, "ZIP_STORED");
    ASSERT_EQ(std::filesystem::file_size(zip), std::filesystem::file_size(fresh));
    EXPECT_EQ(bytes_of(*read_archive_member(zip, "note.txt", std::nullopt)), "old text");
    ASSERT_EQ(zip_handle_cache().counts().idle_handles, 1u);

    struct stat old {};
    ASSERT_EQ(::stat(zip.c_str(), &old), 0);
    timespec times[2] = {old.st_atim, old.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + c.mtime_nsec_shift) % 1'000'000'000;
    if (c.by_rename) {
      ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
      std::filesystem::rename(fresh, zip);
    } else {
      std::filesystem::copy_file(fresh, zip, std::filesystem::copy_options::overwrite_existing);
      ASSERT_EQ(::utimensat(AT_FDCWD, zip.c_str(), times, 0), 0);
    }
    const auto before = reuses();
    EXPECT_EQ(bytes_of(*read_archive_member(zip, "note.txt", std::nullopt)), "new text");
    EXPECT_EQ(reuses(), before);
    // The old file's handle went; the new one's serves from now on.
    EXPECT_EQ(zip_handle_cache().counts().idle_handles, 1u);
    EXPECT_EQ(bytes_of(*read_archive_member(zip, "note.txt", std::nullopt)), "new text");
    EXPECT_EQ(reuses(), before + 1);
  }
}

TEST(ZipHandleCache, ConcurrentReadersEachHoldTheirOwnHandle) {
  zip_handle_cache().clear();
  ArchiveFolder folder;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 8; ++i) entries.emplace_back(fmt::format("m{}.txt", i), std::string(50'000 + i, char('a' + i)));
  const auto path = folder.python_zip("many.zip", entries);
  constexpr int kReaders = 6;
  for (int round = 0; round < 4; ++round) {
    const auto before = reuses();
    std::barrier all_open(kReaders);
    std::vector<std::string> got(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&, r] {
        auto zip = ZipArchive::open(path);
        if (!zip) {
          ADD_FAILURE() << zip.error().text();
          all_open.arrive_and_drop();
          return;
        }
        all_open.arrive_and_wait();  // every reader holds an opened archive now
        got[r] = member_text(*zip, static_cast<std::uint64_t>((r + round) % 8));
      });
    for (auto& reader : readers) reader.join();
    for (int r = 0; r < kReaders; ++r) EXPECT_EQ(got[r], entries[(r + round) % 8].second) << r;
    // Held at once, the readers can have been served at most the handles
    // that lay idle.
    EXPECT_LE(reuses() - before, round == 0 ? 0u : 4u);
  }
}

zip_t* open_handle(const std::string& path) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(zip, nullptr);
  return zip;
}

ZipFileIdentity identity_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return zip_file_identity(info);
}

TEST(ZipHandleCache, KeepsFewHandlesAndFewEntriesAndNoneOfGoneFiles) {
  ArchiveFolder folder;
  std::vector<std::string> zips;
  for (int i = 0; i < 3; ++i)
    zips.push_back(folder.python_zip(fmt::format("z{}.zip", i), {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  const auto big = folder.python_zip("big.zip", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});

  ZipHandleCache cache(ZipHandleCacheLimits{.max_handles = 2, .max_entries = 7});
  for (const auto& zip : zips) cache.give_back(zip, identity_of(zip), open_handle(zip));
  EXPECT_EQ(cache.counts().idle_handles, 2u);  // the oldest went
  EXPECT_EQ(cache.take(zips[0], identity_of(zips[0])), nullptr);
  cache.release(identity_of(zips[0]));  // as an open that failed ends
  zip_t* kept = cache.take(zips[2], identity_of(zips[2]));
  ASSERT_NE(kept, nullptr);
  // Leased, not shared: a second reader waits briefly, then opens its own.
  EXPECT_EQ(cache.take(zips[2], identity_of(zips[2])), nullptr);
  cache.release(identity_of(zips[2]));
  cache.give_back(zips[2], identity_of(zips[2]), kept);

  // 3 + 5 entries exceed 7: the older handle goes.
  cache.give_back(big, identity_of(big), open_handle(big));
  EXPECT_EQ(cache.counts().idle_handles, 1u);
  EXPECT_EQ(cache.counts().idle_entries, 5u);

  // A file deleted (or replaced) while its archive was open is not kept.
  const auto identity = identity_of(zips[1]);
  zip_t* orphan = open_handle(zips[1]);
  std::filesystem::remove(zips[1]);
  cache.give_back(zips[1], identity, orphan);
  EXPECT_EQ(cache.counts().idle_handles, 1u);
}

std::string read_member(zip_t* zip, std::uint64_t index) {
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (file == nullptr) return "(not opened)";
  std::string text(64, '\0');
  const zip_int64_t got = zip_fread(file, text.data(), text.size());
  zip_fclose(file);
  text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return text;
}

// Once another copy of an archive's directory would not fit the bound on
// open entries, its readers take turns with the handles there are; an
// archive larger than the bound alone is read by one reader at a time.
TEST(ZipHandleCache, ParallelReadersOfOneArchiveStayWithinTheOpenEntriesBound) {
  ArchiveFolder folder;
  std::vector<std::pair<std::string, std::string>> members;
  for (int i = 0; i < 50; ++i) members.emplace_back(fmt::format("m{}.txt", i), fmt::format("member {}", i));
  const auto path = folder.python_zip("fifty.zip", members);
  const auto identity = identity_of(path);
  const struct {
    const char* name;
    std::uint64_t max_open_entries;
    int most_handles;
  } cases[] = {{"room for two directories", 100, 2}, {"not room for one", 20, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipHandleCache cache(ZipHandleCacheLimits{.max_open_entries = c.max_open_entries});
    constexpr int kReaders = 8;
    constexpr int kRounds = 4;
    std::atomic<int> held = 0;
    std::atomic<int> most_held = 0;
    std::vector<std::vector<std::string>> got(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
      readers.emplace_back([&, r] {
        for (int round = 0; round < kRounds; ++round) {
          zip_t* zip = cache.take(path, identity);
          if (zip == nullptr) {
            zip = open_handle(path);
            if (zip == nullptr) return;
            cache.opened(identity, static_cast<std::uint64_t>(zip_get_num_entries(zip, 0)),
                         std::chrono::milliseconds(1));
          }
          const int now = ++held;
          for (int most = most_held; now > most && !most_held.compare_exchange_weak(most, now);) {
          }
          got[r].push_back(read_member(zip, static_cast<std::uint64_t>(r * kRounds + round)));
          // Held a while, so that the readers overlap.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          --held;
          cache.give_back(path, identity, zip);
        }
      });
    for (auto& reader : readers) reader.join();
    EXPECT_LE(most_held.load(), c.most_handles);
    for (int r = 0; r < kReaders; ++r)
      for (int round = 0; round < kRounds; ++round)
        EXPECT_EQ(got[r].at(round), members[r * kRounds + round].second) << r << " " << round;
    EXPECT_EQ(cache.counts().open_entries, cache.counts().idle_entries);
  }
}

// A thread that holds the handle it would wait for opens its own copy: it
// would only wait on itself (a copy into an archive holds the source archive
// once for each item it copies from it).
TEST(ZipHandleCache, AThreadHoldingTheOnlyHandleOpensAnotherAtOnce) {
  ArchiveFolder folder;
  const auto path = folder.python_zip("two.zip", {{"a", "1"}, {"b", "2"}});
  const auto identity = identity_of(path);
  ZipHandleCache cache(ZipHandleCacheLimits{.max_open_entries = 1});
  auto second_take = std::async(std::launch::async, [&] {
    zip_t* first = cache.take(path, identity);
    if (first == nullptr) {
      first = open_handle(path);
      cache.opened(identity, 2, std::chrono::milliseconds(1));
    }
    zip_t* second = cache.take(path, identity);
    if (second == nullptr) second = open_handle(path);
    cache.give_back(path, identity, second);
    cache.give_back(path, identity, first);
  });
  ASSERT_EQ(second_take.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the second take of the thread that holds the first handle";
  EXPECT_EQ(cache.counts().open_entries, cache.counts().idle_entries);
}

TEST(ZipHandleCache, IdleHandlesExpire) {
  ArchiveFolder folder;
  const auto zip = folder.python_zip("z.zip", {{"a", "1"}});
  ZipHandleCache cache(ZipHandleCacheLimits{.max_idle = std::chrono::seconds(0)});
  cache.give_back(zip, identity_of(zip), open_handle(zip));
  EXPECT_EQ(cache.take(zip, identity_of(zip)), nullptr);
  cache.release(identity_of(zip));
  EXPECT_EQ(cache.counts().idle_handles, 0u);
}

}  // namespace
}  // namespace tx::archive
