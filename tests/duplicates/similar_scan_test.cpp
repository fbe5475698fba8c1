// The Hamming tree against brute force, the clustering rules on small
// tables of hashes, and the similar scan with the fingerprint cache, using a
// method that reads each picture's hash from the file's text ("<hex hash>
// <aspect>"), so that distances are chosen by the test.
#include "duplicates/similar_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <random>
#include <set>

#include "core/blocking_pool.h"
#include "duplicates/analysis_control.h"
#include "duplicates/fingerprint_cache.h"
#include "duplicates/hamming_block_index.h"
#include "media/modern_image.h"
#include "scan_test_support.h"
#include "test_support/temp_dir.h"

namespace tx::duplicates_test {
namespace {

using duplicates::DuplicateScanPhase;
using duplicates::ImageFingerprint;

ImageFingerprint print_of(std::uint64_t hash, double aspect = 1.0) {
  ImageFingerprint print;
  print.hashes.fill(hash);
  print.aspect_ratio = aspect;
  return print;
}

std::uint32_t plain_distance(const ImageFingerprint& a, const ImageFingerprint& b) {
  return duplicates::min_orientation_distance(a.hashes, b.hashes);
}

TEST(HammingBkTree, AgreesWithBruteForce) {
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> hashes;
  for (int i = 0; i < 3000; ++i) {
    // Clumps of near hashes as well as scattered ones, and repeats.
    const std::uint64_t base = i % 3 == 0 ? random() : hashes.empty() ? 0 : hashes[random() % hashes.size()];
    hashes.push_back(base ^ (i % 5 == 0 ? 0 : (std::uint64_t{1} << (random() % 64)) | (std::uint64_t{1} << (random() % 64))));
  }
  duplicates::HammingBkTree tree;
  for (std::uint32_t i = 0; i < hashes.size(); ++i) tree.insert(hashes[i], i);
  for (const std::uint32_t t : {0u, 1u, 5u, 16u}) {
    for (int q = 0; q < 50; ++q) {
      const std::uint64_t probe = q % 2 == 0 ? random() : hashes[random() % hashes.size()] ^ (random() & 0x10101);
      std::unordered_set<std::uint32_t> found;
      tree.query(probe, t, found);
      std::unordered_set<std::uint32_t> expected;
      for (std::uint32_t i = 0; i < hashes.size(); ++i) {
        if (static_cast<std::uint32_t>(std::popcount(probe ^ hashes[i])) <= t) expected.insert(i);
      }
      ASSERT_EQ(found, expected) << "t " << t << " query " << q;
    }
  }
}

// Queries of several hashes at once, between inserts, while the tree is
// stored again level by level as it doubles.
TEST(HammingBkTree, QueryOfManyHashesAgreesWhileGrowing) {
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> hashes;
  duplicates::HammingBkTree tree;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    const std::uint64_t hash = i % 4 == 0 || hashes.empty() ? random() : hashes[random() % hashes.size()] ^ (random() & random() & random());
    hashes.push_back(hash);
    tree.insert(hash, i);
    if (i % 700 != 699) continue;
    for (const std::uint32_t t : {3u, 8u, 16u}) {
      const std::array<std::uint64_t, 3> probes{random(), hashes[random() % hashes.size()] ^ 0x81, hashes[i / 2]};
      // The whole tree, and the tree as it was when half the items were in.
      const std::uint32_t before = t == 8 ? i / 2 : i + 1;
      std::set<std::uint32_t> found;
      tree.query_any(probes, t, [&](std::uint32_t item) { found.insert(item); }, before);
      std::set<std::uint32_t> expected;
      for (std::uint32_t k = 0; k < before; ++k) {
        for (const std::uint64_t probe : probes) {
          if (static_cast<std::uint32_t>(std::popcount(probe ^ hashes[k])) <= t) expected.insert(k);
        }
      }
      ASSERT_EQ(found, expected) << "after " << i + 1 << " at t " << t;
    }
  }
}

// The block index answers exactly what the distance tree answers, on spread
// sets and on clumps of near copies, at every threshold and cut-off, and
// for the few and the many entries that give it few or many blocks.
TEST(HammingBlockIndex, AgreesWithTheTree) {
  std::mt19937_64 random(17);
  for (const std::uint32_t size : {40u, 6000u}) {
    for (const bool clustered : {false, true}) {
      std::vector<duplicates::HammingBlockIndex::Entry> entries;
      duplicates::HammingBkTree tree;
      for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint64_t hash = !clustered || entries.empty() || i % 4 == 0
                                       ? random()
                                       : entries[random() % entries.size()].hash ^ (random() & random() & random());
        entries.push_back({hash, i});
        tree.insert(hash, i);
      }
      for (const std::uint32_t t : {0u, 1u, 3u, 8u, 12u, 16u}) {
        const duplicates::HammingBlockIndex index(entries, t);
        for (int q = 0; q < 40; ++q) {
          const std::array<std::uint64_t, 3> probes{random(), entries[random() % size].hash ^ (random() & random()),
                                                    entries[random() % size].hash};
          const std::uint32_t before = q % 2 == 0 ? size : static_cast<std::uint32_t>(random() % size);
          std::set<std::uint32_t> by_index;
          index.query_any(probes, [&](std::uint32_t item) { by_index.insert(item); }, before);
          std::set<std::uint32_t> by_tree;
          tree.query_any(probes, t, [&](std::uint32_t item) { by_tree.insert(item); }, before);
          ASSERT_EQ(by_index, by_tree) << size << (clustered ? " clustered" : " spread") << " t " << t << " query "
                                       << q << " (" << index.block_count() << " blocks)";
        }
      }
    }
  }
}

// Queries done ahead on workers give the clusters of the serial walk.
TEST(SimilarClustering, WorkersAgreeWithTheSerialWalk) {
  std::mt19937_64 random(9);
  std::vector<ImageFingerprint> prints;
  for (int i = 0; i < 700; ++i) {
    ImageFingerprint print;
    if (i % 3 == 0 || prints.empty()) {
      for (auto& hash : print.hashes) hash = random();
      print.aspect_ratio = 1.0 + static_cast<double>(random() % 3) / 4.0;
    } else {
      print = prints[random() % prints.size()];
      print.hashes[random() % 8] ^= random() & random() & random();
      print.hashes[random() % 8] ^= std::uint64_t{1} << (random() % 64);
    }
    prints.push_back(print);
  }
  core::BlockingPool pool(8);
  const duplicates::ScanWorkers workers = pool_workers(pool, 4);
  for (const std::uint32_t t : {2u, 8u, 16u}) {
    const auto serial = duplicates::cluster_fingerprints(prints, t, &plain_distance);
    const auto ahead = duplicates::cluster_fingerprints(prints, t, &plain_distance, {}, workers);
    ASSERT_TRUE(serial && ahead);
    EXPECT_EQ(*serial, *ahead) << "t " << t;
    EXPECT_LT(serial->size(), prints.size()) << "t " << t << ": no picture joined another";
  }
}

TEST(SimilarClustering, RulesOnHashTables) {
  using Clusters = std::vector<std::vector<std::uint32_t>>;
  struct Case {
    std::string name;
    std::vector<ImageFingerprint> items;
    std::uint32_t t;
    Clusters clusters;
  };
  const double four_three = 4.0 / 3.0;
  const double sixteen_nine = 16.0 / 9.0;
  const std::vector<Case> cases{
      // A-B 5, B-C 5, A-C 10: C is not close to A, so it stays alone.
      {"chain", {print_of(0), print_of(0x1F), print_of(0x3FF)}, 8, {{0, 1}, {2}}},
      // Close to two clusters: the one whose farthest member is nearer.
      {"nearer cluster", {print_of(0), print_of(0x1F), print_of(0x7)}, 4, {{0}, {1, 2}}},
      // Equally near to both: the older one.
      {"tie", {print_of(0), print_of(0xF), print_of(0x3)}, 3, {{0, 2}, {1}}},
      {"4:3 and 16:9 apart below 9", {print_of(7, four_three), print_of(7, sixteen_nine)}, 8, {{0}, {1}}},
      {"4:3 and 16:9 together from 9", {print_of(7, four_three), print_of(7, sixteen_nine)}, 9, {{0, 1}}},
      {"small threshold, small tolerance", {print_of(7, 1.0), print_of(7, 1.1)}, 4, {{0}, {1}}},
      {"medium threshold", {print_of(7, 1.0), print_of(7, 1.1)}, 5, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clusters = duplicates::cluster_fingerprints(c.items, c.t, &plain_distance);
    ASSERT_TRUE(clusters);
    EXPECT_EQ(*clusters, c.clusters);
  }
  EXPECT_EQ(duplicates::clamp_similarity_threshold(0), 1u);
  EXPECT_EQ(duplicates::clamp_similarity_threshold(40), 16u);
  EXPECT_EQ(duplicates::aspect_tolerance(4), 0.08);
  EXPECT_EQ(duplicates::aspect_tolerance(8), 0.18);
  EXPECT_EQ(duplicates::aspect_tolerance(9), 0.35);
  EXPECT_EQ(duplicates::similarity_of_distance(1), 1.0f - 1.0f / 63.0f);
  EXPECT_EQ(duplicates::similarity_of_distance(64), 0.0f);
  EXPECT_EQ(duplicates::similarity_of_distance(0), 1.0f);
}

// The hashes a picture's text names; "fail" gives an error and "grow"
// changes the file while it is read.
struct TextPrints {
  static inline std::atomic<int> computed = 0;
  static Result<ImageFingerprint> fingerprint(media::DecodeGate&, const std::string& path,
                                              const operations::OperationControl* control) {
    TX_TRY(duplicates::poll_analysis_control(control));
    ++computed;
    const std::string text = test::read_file(path);
    if (text.starts_with("fail")) return fail_text(ErrorKind::Corrupt, "cannot decode");
    if (text.starts_with("grow")) {
      test::write_file(path, text + " more");
      return print_of(0);
    }
    char* end = nullptr;
    const std::uint64_t hash = std::strtoull(text.c_str(), &end, 16);
    const double aspect = *end ? std::strtod(end, nullptr) : 1.0;
    return print_of(hash, aspect);
  }
};

const duplicates::ImageSimilarityStrategy kTextStrategy{&duplicates::phash_descriptor, &TextPrints::fingerprint,
                                                       &plain_distance};

// Every case runs with the scan's thread alone and with pool workers taking
// snapshots and fingerprints ahead of it.
class SimilarScan : public ::testing::TestWithParam<unsigned> {
 protected:
  Result<duplicates::DuplicateScanResult> scan(std::uint32_t t, duplicates::FingerprintCache* cache,
                                               bool rebuild = false,
                                               const operations::OperationControl* control = nullptr) {
    log.reports.clear();
    TextPrints::computed = 0;
    return duplicates::scan_similar_images(request_for(root), kTextStrategy, gate, t, cache, rebuild, control,
                                           log.context(), pool_workers(pool, GetParam()));
  }
  core::BlockingPool pool{8};
  test::TempDir dir;
  fs::path root = dir.path() / "root";
  ProgressLog log;
  media::DecodeGate gate;
};

TEST_P(SimilarScan, GroupsLeadersOrderAndCache) {
  put(root / "a.jpg", "0");
  put(root / "b.png", "1");       // 1 from a
  put(root / "c.webp", "3");      // 2 from a, 1 from b
  put(root / "sub" / "d.jpg", "0");  // equal to a
  put(root / "far1.jpg", "ffff0000");
  put(root / "far2.jpg", "ffff0001 1.9");  // close by hash, not by aspect
  put(root / "far3.jpg", "ffff0003");
  put(root / "broken.jpg", "fail");
  put(root / "clip.mp4", "0");  // videos never take part
  auto cache = duplicates::open_fingerprint_cache((dir.path() / "cache" / "prints.sqlite3").string());
  ASSERT_TRUE(cache) << cache.error().text();

  const auto first = scan(8, &*cache);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->groups.size(), 2u);
  const auto& group = first->groups[0];
  // a, b and d have the smallest sum of distances (3); a joined first and
  // leads. d, at 0 from it, follows by path; then b at 1 and c at 2.
  EXPECT_EQ(names_of(group), (std::vector<std::string>{"a.jpg", "d.jpg", "b.png", "c.webp"}));
  EXPECT_EQ(group.file_size, 1u);
  EXPECT_EQ(group.reclaimable_bytes, 0u);
  EXPECT_EQ(group.similarity, 1.0f - 2.0f / 63.0f);
  EXPECT_EQ(group.files[1].similarity, 1.0f);
  EXPECT_EQ(group.files[2].similarity, 1.0f - 1.0f / 63.0f);
  EXPECT_EQ(group.files[3].similarity, 1.0f - 2.0f / 63.0f);
  std::string members;
  for (const auto& f : group.files) members += f.path + '\0';
  EXPECT_EQ(group.id, "phash-dct64:" + duplicates::sha256_hex_of(members));
  EXPECT_EQ(names_of(first->groups[1]), (std::vector<std::string>{"far1.jpg", "far3.jpg"}));

  const auto& s = first->stats;
  EXPECT_EQ(s.scanned_files, 9u);
  EXPECT_EQ(s.media_files, 8u);
  EXPECT_EQ(s.candidate_files, 8u);
  EXPECT_EQ(s.hashed_files, 7u);
  EXPECT_EQ(s.calculated_fingerprints, 7u);
  EXPECT_EQ(s.cached_fingerprints, 0u);
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(log.phases(), (std::vector{DuplicateScanPhase::ValidatingFingerprintCache,
                                       DuplicateScanPhase::FingerprintingCandidates,
                                       DuplicateScanPhase::ComparingSimilarImages, DuplicateScanPhase::Finished}));

  // Unchanged: nothing computed, same groups and ids.
  const auto second = scan(8, &*cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(TextPrints::computed, 1);  // only the picture that failed
  EXPECT_EQ(second->stats.cached_fingerprints, 7u);
  EXPECT_EQ(second->stats.calculated_fingerprints, 0u);
  EXPECT_EQ(second->stats.hashed_files, 7u);
  EXPECT_EQ(second->groups.size(), 2u);
  EXPECT_EQ(second->groups[0].id, group.id);
  EXPECT_EQ(second->groups[1].id, first->groups[1].id);

  // Rebuilding computes every picture again.
  const auto rebuilt = scan(8, &*cache, /*rebuild=*/true);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->stats.cached_fingerprints, 0u);
  EXPECT_EQ(rebuilt->stats.calculated_fingerprints, 7u);

  // Without a cache every picture is computed; thresholds clamp.
  const auto zero = scan(0, nullptr);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->stats.calculated_fingerprints, 7u);
  // 0 counts as 1: c is 2 from a and stays out, so do far1 and far3.
  ASSERT_EQ(zero->groups.size(), 1u);
  EXPECT_EQ(names_of(zero->groups[0]), (std::vector<std::string>{"a.jpg", "d.jpg", "b.png"}));
  // 40 counts as 16: far1 is 16 from a but 17 from b, so it opens its own group.
  const auto forty = scan(40, nullptr);
  ASSERT_TRUE(forty);
  ASSERT_EQ(forty->groups.size(), 2u);
  EXPECT_EQ(names_of(forty->groups[1]), (std::vector<std::string>{"far1.jpg", "far3.jpg"}));
}

TEST_P(SimilarScan, FileChangedWhileFingerprintedIsDropped) {
  put(root / "a.jpg", "0");
  put(root / "b.jpg", "grow");
  auto cache = duplicates::open_fingerprint_cache((dir.path() / "c.sqlite3").string());
  ASSERT_TRUE(cache);
  const auto result = scan(8, &*cache);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->groups.empty());
  EXPECT_EQ(result->stats.errors, 1u);
  EXPECT_EQ(result->stats.calculated_fingerprints, 2u);
  EXPECT_EQ(result->stats.hashed_files, 1u);
  auto rows = cache->connection().prepare("SELECT path_key FROM fingerprints");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(*rows->step());
  EXPECT_EQ(rows->text(0), (root / "a.jpg").string());
  EXPECT_FALSE(*rows->step());
}

TEST_P(SimilarScan, RefusalAndCancelInEveryPhase) {
  put(root / "a.jpg", "0");
  put(root / "b.jpg", "1");
  auto bad = request_for(dir.path() / "missing");
  EXPECT_EQ(duplicates::scan_similar_images(bad, kTextStrategy, gate, 8, nullptr, false, nullptr, {}).error().text(),
            "Analysis root must be an existing absolute folder");
  auto cache = duplicates::open_fingerprint_cache((dir.path() / "c.sqlite3").string());
  ASSERT_TRUE(cache);
  for (const DuplicateScanPhase phase :
       {DuplicateScanPhase::ValidatingFingerprintCache, DuplicateScanPhase::FingerprintingCandidates,
        DuplicateScanPhase::ComparingSimilarImages}) {
    SCOPED_TRACE(static_cast<int>(phase));
    operations::OperationControl control;
    duplicates::ScanProgressContext progress{[&](const duplicates::DuplicateScanProgress& p) {
      if (p.phase == phase) control.cancelled().store(true);
    }};
    const auto result = duplicates::scan_similar_images(request_for(root), kTextStrategy, gate, 8, &*cache, true,
                                                        &control, progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(result.error().text(), "Analysis cancelled");
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, SimilarScan, ::testing::Values(0u, 4u),
                         [](const auto& info) { return info.param == 0 ? "Serial" : "FourWorkers"; });

}  // namespace
}  // namespace tx::duplicates_test
