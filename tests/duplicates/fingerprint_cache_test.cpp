// The fingerprint cache over real files: hits, misses and moves by identity,
// a file changed while its snapshot is taken, pruning by age and by count,
// and rows that cannot be read back.
#include "duplicates/fingerprint_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "scan_test_support.h"
#include "test_support/temp_dir.h"

namespace tx::duplicates_test {
namespace {

using duplicates::CacheHit;
using duplicates::CacheMiss;

class FingerprintCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = duplicates::open_fingerprint_cache((dir.path() / "new" / "folder" / "prints.sqlite3").string());
    ASSERT_TRUE(opened) << opened.error().text();
    cache.emplace(std::move(*opened));
  }
  std::string path(std::string_view name) { return (dir.path() / name).string(); }
  Result<duplicates::CacheLookup> lookup(const std::string& file, bool skip = false) {
    return duplicates::lookup_cached_fingerprint(*cache, file, algorithm, skip, nullptr);
  }
  void store(const std::string& file, std::uint64_t hash) {
    const auto found = lookup(file, true);
    ASSERT_TRUE(found);
    duplicates::ImageFingerprint print;
    print.hashes.fill(hash);
    print.hashes[7] = ~hash;
    print.aspect_ratio = 1.5;
    ASSERT_TRUE(duplicates::store_fingerprint(*cache, std::get<CacheMiss>(*found).snapshot, algorithm, print));
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto rows = cache->connection().prepare("SELECT path_key FROM fingerprints ORDER BY path_key");
    while (*rows->step()) out.push_back(*rows->text(0));
    return out;
  }
  std::int64_t count() {
    auto rows = cache->connection().prepare("SELECT count(*) FROM fingerprints");
    EXPECT_TRUE(*rows->step());
    return *rows->integer(0);
  }
  void run_sql(const std::string& sql) { ASSERT_TRUE(cache->connection().execute(sql)); }

  test::TempDir dir;
  std::optional<duplicates::FingerprintCache> cache;
  duplicates::DuplicateScanAlgorithm algorithm{"phash-dct64", 1, false};
};

TEST_F(FingerprintCache, HitsMissesAndMoves) {
  put(path("A.jpg"), bytes_of(300'000, 1));
  put(path("a.jpg"), bytes_of(300'000, 2));
  ASSERT_TRUE(std::holds_alternative<CacheMiss>(*lookup(path("A.jpg"))));
  store(path("A.jpg"), 0x1234);
  store(path("a.jpg"), 0x9999);
  // Names that differ in case are two files with two rows.
  EXPECT_EQ(keys(), (std::vector{path("A.jpg"), path("a.jpg")}));

  const auto hit = lookup(path("A.jpg"));
  ASSERT_TRUE(std::holds_alternative<CacheHit>(*hit));
  EXPECT_EQ(std::get<CacheHit>(*hit).fingerprint.hashes[0], 0x1234u);
  EXPECT_EQ(std::get<CacheHit>(*hit).fingerprint.hashes[7], ~std::uint64_t{0x1234});
  EXPECT_EQ(std::get<CacheHit>(*hit).fingerprint.aspect_ratio, 1.5);
  // Another method's rows are not seen; a skip reads nothing.
  EXPECT_TRUE(std::holds_alternative<CacheMiss>(
      *duplicates::lookup_cached_fingerprint(*cache, path("A.jpg"), {"dhash-gradient64", 1, false}, false, nullptr)));
  EXPECT_TRUE(std::holds_alternative<CacheMiss>(*lookup(path("A.jpg"), true)));

  // A renamed file keeps its row, which is refreshed under its old key.
  run_sql("UPDATE fingerprints SET last_used = 5");
  fs::rename(path("A.jpg"), path("moved.jpg"));
  const auto moved = lookup(path("moved.jpg"));
  ASSERT_TRUE(std::holds_alternative<CacheHit>(*moved));
  EXPECT_EQ(std::get<CacheHit>(*moved).fingerprint.hashes[0], 0x1234u);
  auto used = cache->connection().prepare("SELECT last_used FROM fingerprints WHERE path_key = ?1");
  used->bind(1, path("A.jpg"));
  ASSERT_TRUE(*used->step());
  EXPECT_GT(*used->integer(0), 5);
  // Storing it under its new path removes the old path's row.
  store(path("moved.jpg"), 0x1234);
  EXPECT_EQ(keys(), (std::vector{path("a.jpg"), path("moved.jpg")}));

  // A new modification time with the same content misses.
  const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("moved.jpg").c_str(), times, 0), 0);
  EXPECT_TRUE(std::holds_alternative<CacheMiss>(*lookup(path("moved.jpg"))));
  // So does changed content of the same size and time.
  put(path("a.jpg"), bytes_of(300'000, 3));
  run_sql("UPDATE fingerprints SET modified_ns = (SELECT modified_ns FROM fingerprints WHERE path_key = '" +
          path("a.jpg") + "')");
  EXPECT_TRUE(std::holds_alternative<CacheMiss>(*lookup(path("a.jpg"))));
}

TEST_F(FingerprintCache, SnapshotsOfChangingFiles) {
  put(path("p.jpg"), bytes_of(1000, 1));
  const auto changed = duplicates::take_file_snapshot(path("p.jpg"), nullptr,
                                                      [&] { put(path("p.jpg"), bytes_of(1001, 1)); });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "File changed while validating its fingerprint cache entry");

  const auto snapshot = duplicates::take_file_snapshot(path("p.jpg"), nullptr);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->identity);
  EXPECT_EQ(snapshot->identity->volume_id.size(), 8u);
  EXPECT_EQ(snapshot->identity->file_id.size(), 16u);
  struct stat info {};
  ASSERT_EQ(::stat(path("p.jpg").c_str(), &info), 0);
  EXPECT_EQ(std::stoull(snapshot->identity->file_id, nullptr, 16), info.st_ino);
  EXPECT_EQ(duplicates::is_snapshot_current(path("p.jpg"), *snapshot, nullptr), true);
  put(path("p.jpg"), bytes_of(1000, 2));
  EXPECT_EQ(duplicates::is_snapshot_current(path("p.jpg"), *snapshot, nullptr), false);
  EXPECT_FALSE(duplicates::is_snapshot_current(path("gone.jpg"), *snapshot, nullptr));

  operations::OperationControl control;
  control.cancelled().store(true);
  EXPECT_EQ(duplicates::take_file_snapshot(path("p.jpg"), &control).error().text(), "Analysis cancelled");
}

TEST_F(FingerprintCache, PruneByAgeAndCount) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t day = 86'400;
  ASSERT_TRUE(cache->connection().execute("BEGIN"));
  auto insert = cache->connection().prepare(
      "INSERT INTO fingerprints VALUES (?1, ?2, 1, 1, 1, NULL, NULL, x'00', x'00', 1.0, ?3)");
  // Rows of two methods: too old, just young enough, and a crowd of recent ones.
  const std::vector<std::pair<std::string, std::int64_t>> aged{
      {"old", now - 180 * day - 10}, {"young", now - 179 * day}};
  for (const auto& [key, used] : aged) {
    insert->bind(1, key).bind(2, "dhash-gradient64").bind(3, used);
    ASSERT_TRUE(insert->run());
    insert->reset();
  }
  for (std::int64_t i = 0; i < duplicates::kFingerprintCacheRows + 2; ++i) {
    insert->bind(1, "r" + std::to_string(i)).bind(2, "phash-dct64").bind(3, now - 100 * day + i);
    ASSERT_TRUE(insert->run());
    insert->reset();
  }
  ASSERT_TRUE(cache->connection().execute("COMMIT"));
  ASSERT_TRUE(duplicates::prune_fingerprint_cache(*cache));
  EXPECT_EQ(count(), duplicates::kFingerprintCacheRows);
  // The old row went by age; the young one and the two least recent crowd rows by count.
  auto gone = cache->connection().prepare(
      "SELECT count(*) FROM fingerprints WHERE path_key IN ('old', 'young', 'r0', 'r1', 'r2')");
  ASSERT_TRUE(*gone->step());
  EXPECT_EQ(*gone->integer(0), 1);  // r2
}

TEST_F(FingerprintCache, RowsThatCannotBeReadBack) {
  put(path("p.jpg"), bytes_of(100, 1));
  store(path("p.jpg"), 7);
  run_sql("UPDATE fingerprints SET hashes = zeroblob(63)");
  const auto short_hashes = lookup(path("p.jpg"));
  ASSERT_FALSE(short_hashes);
  EXPECT_EQ(short_hashes.error().text(), "Cached fingerprint has an invalid hash payload");
  run_sql("UPDATE fingerprints SET sample_digest = zeroblob(31)");
  EXPECT_TRUE(std::holds_alternative<CacheMiss>(*lookup(path("p.jpg"))));
  store(path("p.jpg"), 7);
  run_sql("UPDATE fingerprints SET aspect_ratio = 2");  // an integer is taken as a float
  EXPECT_EQ(std::get<CacheHit>(*lookup(path("p.jpg"))).fingerprint.aspect_ratio, 2.0);
  run_sql("UPDATE fingerprints SET aspect_ratio = 'wide'");
  EXPECT_FALSE(lookup(path("p.jpg")));
  // A deleted database is made again on the next open.
  cache.reset();
  fs::remove_all(dir.path() / "new");
  EXPECT_TRUE(duplicates::open_fingerprint_cache((dir.path() / "new" / "folder" / "prints.sqlite3").string()));
}

}  // namespace
}  // namespace tx::duplicates_test
