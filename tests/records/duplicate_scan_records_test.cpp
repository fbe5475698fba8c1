// The duplicate scan's request, reply and progress values, and the inspector
// object that the SQLite viewer lists.
#include "duplicates/duplicate_scan_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "duplicates/exact_match_progress.h"
#include "duplicates/fingerprint_algorithms.h"
#include "json/json.h"
#include "json/test_support.h"
#include "viewers/sqlite_viewer_object.h"

namespace tx::duplicates {
namespace {

// 2^64 - 1, or 18446744073709551615, the value at which the byte sums below have to stop.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DuplicateScanRecords, SimilarityIsShortestFloat32OrLeftOut) {
  struct Case {
    std::optional<float> similarity;
    std::string_view written;  // the tail after `mediaKind`
  };
  // An absent similarity drops the key, whereas NaN and infinity keep it with null. Shortest means
  // the fewest digits that read back as the same float. Floats near 33554632 lie 4 apart, so
  // 33554630 falls halfway between 33554628 and 33554632, and rounding to even gives 33554632
  // back. In the same way 1e-45 is enough for the smallest denormal, about 1.4e-45.
  const Case cases[] = {
      {std::nullopt, "}"},
      {0.9F, R"(,"similarity":0.9})"},  // not the digits of the widened double
      {0.1F, R"(,"similarity":0.1})"},
      {1.0F, R"(,"similarity":1.0})"},
      {0.5F, R"(,"similarity":0.5})"},
      {33554632.0F, R"(,"similarity":33554630.0})"},  // the shortest digits, not every digit
      {std::numeric_limits<float>::max(), R"(,"similarity":3.4028235e38})"},
      {std::numeric_limits<float>::denorm_min(), R"(,"similarity":1e-45})"},
      {std::nanf(""), R"(,"similarity":null})"},
      {-std::numeric_limits<float>::infinity(), R"(,"similarity":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    // The date and the media kind are left unset, so the expected text also fixes their defaults:
    // null and "picture".
    const DuplicateFile file{
        .path = "/p/a.jpg", .name = "a.jpg", .size = 1, .similarity = c.similarity};
    EXPECT_EQ(
        json::to_text(file),
        std::string(
            R"({"path":"/p/a.jpg","name":"a.jpg","size":1,"modified":null,"mediaKind":"picture")") +
            std::string(c.written));
  }
}

TEST(DuplicateScanRecords, GroupsStatsAndResult) {
  // Two files of 10 bytes free 10, since one copy stays: 10 * (2 - 1). The count is passed by hand
  // and does not come from the file list, which holds one entry here.
  const DuplicateGroup exact{.id = "sha256:ab",
                             .file_size = 10,
                             .reclaimable_bytes = exact_group_reclaimable_bytes(10, 2),
                             .files = {{.path = "/a",
                                        .name = "a",
                                        .size = 10,
                                        .modified = "2024-01-01 00:00",
                                        .media_kind = MediaKind::Video}}};
  std::string out;
  serialize_duplicate_group(out, exact);
  EXPECT_EQ(
      out,
      R"({"id":"sha256:ab","fileSize":10,"reclaimableBytes":10,"files":[{"path":"/a","name":"a",)"
      R"("size":10,"modified":"2024-01-01 00:00","mediaKind":"video"}]})");

  // Emptied between records, as each comparison covers the whole string.
  out.clear();
  // A group with a similarity gets that key at the very end, after the files. The exact group
  // above has none and its text ends with the list.
  serialize_duplicate_group(out, {.id = "phash:1", .similarity = 0.75F});
  EXPECT_EQ(out,
            R"({"id":"phash:1","fileSize":0,"reclaimableBytes":0,"files":[],"similarity":0.75})");

  out.clear();
  // The values are given by position and all differ, so two counters swapped in the struct or in
  // the writer would change the text. The last one checks that the full 64-bit range is written
  // exactly.
  serialize_duplicate_scan_stats(out, {1, 2, 3, 4, 5, 6, 7, kMax});
  EXPECT_EQ(out, R"({"scannedFiles":1,"mediaFiles":2,"candidateFiles":3,"hashedFiles":4,)"
                 R"("cachedFingerprints":5,"calculatedFingerprints":6,"skippedOffline":7,)"
                 R"("errors":18446744073709551615})");

  // The lookup returns an optional that is dereferenced without a test, so the default id must be
  // one that the lookup knows. The expected text pins that default to sha256-staged, version 1.
  const DuplicateScanResult result{.algorithm =
                                       *find_fingerprint_algorithm(kDefaultFingerprintAlgorithmId)};
  EXPECT_EQ(
      serialize_duplicate_scan_result(result),
      R"({"groups":[],"stats":{"scannedFiles":0,"mediaFiles":0,"candidateFiles":0,"hashedFiles":0,)"
      R"("cachedFingerprints":0,"calculatedFingerprints":0,"skippedOffline":0,"errors":0},)"
      R"("algorithm":{"id":"sha256-staged","version":1,"exact":true}})");
}

TEST(DuplicateScanRecords, ReclaimableBytesStopAtTheLargestCount) {
  // With no files, count - 1 would wrap around to the largest value, so zero has to be handled
  // before the multiplication.
  EXPECT_EQ(exact_group_reclaimable_bytes(10, 0), 0U);
  EXPECT_EQ(exact_group_reclaimable_bytes(10, 1), 0U);
  EXPECT_EQ(exact_group_reclaimable_bytes(10, 4), 30U);
  EXPECT_EQ(exact_group_reclaimable_bytes(0, kMax), 0U);
  // kMax / 2 + 1 is 2^63, and two spare copies of it make 2^64, one more than fits. The result
  // stops at kMax where plain arithmetic would wrap to 0.
  EXPECT_EQ(exact_group_reclaimable_bytes(kMax / 2 + 1, 3), kMax);
  // One spare copy of kMax bytes fits exactly, so this is the largest product reached without
  // clamping.
  EXPECT_EQ(exact_group_reclaimable_bytes(kMax, 2), kMax);
}

TEST(DuplicateScanRecords, FingerprintAlgorithms) {
  EXPECT_EQ(find_fingerprint_algorithm("phash-dct64"),
            (FingerprintAlgorithm{"phash-dct64", 1, false}));
  EXPECT_EQ(find_fingerprint_algorithm("dhash-gradient64"),
            (FingerprintAlgorithm{"dhash-gradient64", 1, false}));
  // Ids match by exact case, and an unknown id gives no algorithm instead of falling back to the
  // default.
  EXPECT_EQ(find_fingerprint_algorithm("SHA256-staged"), std::nullopt);
  // The version is the largest unsigned 32-bit value. Written through a signed 32-bit type it
  // would come out as -1.
  EXPECT_EQ(json::to_text(FingerprintAlgorithm{"x", 4294967295U, false}),
            R"({"id":"x","version":4294967295,"exact":false})");
}

TEST(DuplicateScanRecords, ScanRequestReading) {
  // The five leading fields without braces and without `opId`, so that each row can add its own
  // tail. In the format strings the doubled braces stand for literal ones, and the single pair in
  // between takes this text.
  constexpr std::string_view kLeading =
      R"("root": "/m", "recursive": true, "pictures": true, "videos": false,)"
      R"( "includeCloudFiles": false)";
  struct Case {
    std::string input;
    std::string_view expected;  // the error text, or "<read>"
  };
  // A null is accepted for the threshold and the algorithm but not for `rebuildFingerprints`,
  // which may be missing yet must be a boolean when given. 4294967296 is 2^32, one past the u32
  // range, and 12.0 fails although it is whole. The array of seven reports length 8: the eighth
  // element, `rebuildFingerprints`, may be absent, so reading fails at the ninth, `opId`. The
  // array of five already fails at the sixth, although an object may leave that key out.
  const Case cases[] = {
      {fmt::format(R"({{{}, "opId": "o"}})", kLeading), "<read>"},
      {fmt::format(R"({{{}}})", kLeading), "missing field `opId`"},
      {R"({"opId": "o", "videos": true})", "missing field `root`"},
      {fmt::format(R"({{{}, "opId": null}})", kLeading), "invalid type: null, expected a string"},
      {fmt::format(R"({{{}, "opId": "o", "rebuildFingerprints": null}})", kLeading),
       "invalid type: null, expected a boolean"},
      {fmt::format(R"({{{}, "opId": "o", "similarityThreshold": 4294967296}})", kLeading),
       "invalid value: integer `4294967296`, expected u32"},
      {fmt::format(R"({{{}, "opId": "o", "similarityThreshold": -1}})", kLeading),
       "invalid value: integer `-1`, expected u32"},
      {fmt::format(R"({{{}, "opId": "o", "similarityThreshold": 12.0}})", kLeading),
       "invalid type: floating point `12.0`, expected u32"},
      {fmt::format(R"({{{}, "opId": "o", "similarityThreshold": null, "algorithmId": null}})",
                   kLeading),
       "<read>"},
      {R"({"root": "/m", "recursive": "true", "pictures": true, "videos": false,)"
       R"( "includeCloudFiles": false, "opId": "o"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"(["/m", true, true, false, false, null, null])",
       "invalid length 8, expected struct DuplicateMediaScanRequest with 9 elements"},
      {R"(["/m", true, true, false, false])",
       "invalid length 5, expected struct DuplicateMediaScanRequest with 9 elements"},
      {R"(["/m", true, true, false, false, null, null, false, "o", 1])",
       "invalid length 10, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct DuplicateMediaScanRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const auto read = read_duplicate_media_scan_request(json::parse_value(c.input));
    // Success and failure are folded into one text so that a single column covers both. The values
    // that were read are checked in the next test.
    EXPECT_EQ(read ? "<read>" : read.error().text(), c.expected);
  }
}

TEST(DuplicateScanRecords, ScanRequestValues) {
  // The unknown key `other` must be skipped without an error. The line break inside the raw string
  // is plain JSON whitespace.
  const auto defaults = read_duplicate_media_scan_request(json::parse_value(
      R"({"root": "/m", "recursive": true, "pictures": true, "videos": false,
          "includeCloudFiles": true, "opId": "o", "other": 1})"));
  // Everything below dereferences the result, so a failed read has to end the test here.
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->algorithm_id || defaults->similarity_threshold);
  EXPECT_FALSE(defaults->rebuild_fingerprints);
  // Whole-struct equality also covers the fields not named here, such as `videos`, which must keep
  // their defaults.
  EXPECT_EQ(*defaults, (DuplicateMediaScanRequest{.root = "/m",
                                                  .recursive = true,
                                                  .pictures = true,
                                                  .include_cloud_files = true,
                                                  .op_id = "o"}));

  // The array follows declaration order: root, recursive, pictures, videos, cloud files,
  // algorithm, threshold, rebuild, operation id. All nine are given, so no default takes part.
  const auto full = read_duplicate_media_scan_request(
      json::parse_value(R"(["/m", false, false, true, false, "phash-dct64", 12, true, "o"])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (DuplicateMediaScanRequest{.root = "/m",
                                              .videos = true,
                                              .algorithm_id = "phash-dct64",
                                              .similarity_threshold = 12,
                                              .rebuild_fingerprints = true,
                                              .op_id = "o"}));
}

TEST(DuplicateScanProgress, VerifyingExactMatches) {
  // Three candidates with 30 bytes in total. These become the totals of every report and are not
  // recomputed from the sizes passed later.
  ExactMatchProgress progress(3, 30);
  // The first report, before anything is hashed, is forced past the throttle.
  const DuplicateScanProgress first = progress.report("/a", 0, 10);
  EXPECT_EQ(
      first,
      (DuplicateScanProgress{
          .current_file = "/a", .files_total = 3, .bytes_total = 30, .current_file_size = 10}));
  EXPECT_TRUE(is_forced_report(first));
  const DuplicateScanProgress midway = progress.report("/a", 4, 10);
  // The bytes done are the sizes of the finished candidates plus the progress in the current one,
  // here 0 + 4.
  EXPECT_EQ(midway.bytes_done, 4U);
  EXPECT_FALSE(is_forced_report(midway));
  // Hashing fails after 4 bytes: the candidate still counts as done, with its size.
  progress.finish_candidate(10);

  const DuplicateScanProgress second = progress.report("/b", 0, 20);
  EXPECT_EQ(second.files_completed, 1U);
  // Finishing added the full 10 bytes in place of the 4 that were hashed, so a failed file does
  // not leave the sum short of the total.
  EXPECT_EQ(second.bytes_done, 10U);
  // The current file is at 0 bytes again, but one candidate is already finished, so this report is
  // left to the throttle.
  EXPECT_FALSE(is_forced_report(second));
  progress.finish_candidate(20);

  // An empty file is reported like the others. The sum is already 10 + 20 = 30, the total, while
  // two of three files count as completed because this one is still open.
  const DuplicateScanProgress empty = progress.report("/c", 0, 0);
  EXPECT_EQ(empty.files_completed, 2U);
  EXPECT_EQ(empty.bytes_done, 30U);
  EXPECT_EQ(empty.current_file_bytes_done, 0U);
  EXPECT_EQ(empty.current_file_size, 0U);
}

TEST(DuplicateScanProgress, ByteSumsSaturate) {
  ExactMatchProgress progress(2, kMax);
  progress.finish_candidate(kMax - 1);
  // kMax - 1 plus 5 would wrap around to 3. The sum inside a report has to stop at kMax instead.
  EXPECT_EQ(progress.report("/b", 5, 5).bytes_done, kMax);
  // Never more than the file's size, whatever the hasher reports.
  EXPECT_EQ(progress.report("/b", 9, 5).current_file_bytes_done, 5U);
  // The stored sum must saturate too. The next report adds 0 bytes of its own, so a wrapped total
  // would show up there as 3.
  progress.finish_candidate(5);
  EXPECT_EQ(progress.report("/c", 0, 1).bytes_done, kMax);
}

TEST(DuplicateScanProgress, StageTexts) {
  EXPECT_EQ(duplicate_scan_stage(DuplicateScanPhase::ValidatingFingerprintCache),
            "validating_fingerprint_cache");
  EXPECT_EQ(duplicate_scan_stage(DuplicateScanPhase::FingerprintingCandidates),
            "fingerprinting_candidates");
  EXPECT_EQ(duplicate_scan_stage(DuplicateScanPhase::VerifyingExactMatches),
            "verifying_exact_matches");
  EXPECT_EQ(duplicate_scan_stage(DuplicateScanPhase::ComparingSimilarImages),
            "comparing_similar_images");
  // The finished phase has no stage text, so callers have to handle an empty result.
  EXPECT_EQ(duplicate_scan_stage(DuplicateScanPhase::Finished), std::nullopt);
}

TEST(InspectorObjectRecords, SqliteViewerObject) {
  using viewers::SqliteObjectKind;
  using viewers::SqliteViewerObject;
  // The expected text needs the j delimiter because the schema contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The view has no schema and gets an
  // empty string, not null.
  EXPECT_EQ(json::to_text(std::vector<SqliteViewerObject>{
                {.name = "t", .kind = SqliteObjectKind::Table, .schema = "CREATE TABLE t(\"a\")"},
                {.name = "v", .kind = SqliteObjectKind::View}}),
            R"j([{"name":"t","kind":"table","schema":"CREATE TABLE t(\"a\")"},)j"
            R"({"name":"v","kind":"view","schema":""}])");
}

}  // namespace
}  // namespace tx::duplicates
