// Sample and full digests, the media walk and the exact scan over small
// trees, with strategies that count or fail the files they are asked about.
#include "duplicates/exact_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/blocking_pool.h"
#include "duplicates/analysis_control.h"
#include "duplicates/content_digests.h"
#include "duplicates/media_candidates.h"
#include "platform/cloud_placeholder.h"
#include "scan_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::duplicates_test {
namespace {

using duplicates::DuplicateScanPhase;
using duplicates::MediaKind;

// Shifting out the lowest byte first fixes the order whatever the machine's own byte order is. For
// 100'000, which is 0x186A0, the bytes are A0 86 01 and then five zeros.
std::string le64(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

TEST(ContentDigests, SampleLayoutsAndDigestStream) {
  struct Case {
    std::uint64_t size;
    std::vector<duplicates::SampleSpan> spans;
  };
  // Up to 196'608 bytes, three times 65'536, one span from the start is expected. One byte more
  // gives three: start, middle and end. The last offset is size - 65'536 and the middle one is
  // half of that, rounded down: for 1'000'001 these are 934'465 and 467'232. The sizes on both
  // sides of the limit pin the switch exactly.
  const std::vector<Case> cases{
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {65'536, {{0, 65'536}}},
      {100'000, {{0, 65'536}}},
      {196'608, {{0, 65'536}}},
      {196'609, {{0, 65'536}, {65'536, 65'536}, {131'073, 65'536}}},
      {1'000'001, {{0, 65'536}, {467'232, 65'536}, {934'465, 65'536}}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto layout = duplicates::sample_layout(c.size);
    EXPECT_EQ(std::vector(layout.view().begin(), layout.view().end()), c.spans);

    const std::string content = bytes_of(c.size, 7);
    const auto path = dir.path() / ("f" + std::to_string(c.size) + ".jpg");
    put(path, content);
    // The expected digest is built by hand: the size in eight bytes, then for each span its offset
    // in eight bytes followed by its content. A one-byte file thus hashes 8 + 8 + 1 = 17 bytes.
    // Changing the order or width of these fields changes every sample digest.
    std::string stream = le64(c.size);
    for (const auto& span : c.spans) stream += le64(span.offset) + content.substr(span.offset, span.length);
    EXPECT_EQ(duplicates::compute_sample_digest(path.string(), c.size, nullptr),
              duplicates::sha256_hex_of(stream));
    // The full digest agrees with the system's tool.
    const std::string tool = shell_output("sha256sum '" + path.string() + "'");
    // The tool prints 64 hex digits before the file name, so only those are compared.
    EXPECT_EQ(duplicates::compute_full_sha256(path.string(), {}, nullptr), tool.substr(0, 64));
  }
  // An empty file's sample digest covers sixteen zero bytes.
  EXPECT_EQ(duplicates::sha256_hex_of(std::string(16, '\0')),
            duplicates::compute_sample_digest((dir.path() / "f0.jpg").string(), 0, nullptr));
}

TEST(ContentDigests, FailuresAndNonRegularFiles) {
  test::TempDir dir;
  put(dir.path() / "short.jpg", bytes_of(100, 1));
  // A file shorter than the size the walk saw.
  const auto shrunk = duplicates::compute_sample_digest((dir.path() / "short.jpg").string(), 300'000, nullptr);
  // The 300'000 bytes claimed call for three spans, and the 100 bytes on disk can't fill even the
  // first. The result has to be an error and not a digest of what was there. ASSERT stops the test
  // before error() is read from a success.
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().kind(), ErrorKind::Io);
  // A named pipe is refused at once rather than waited on.
  const auto fifo = dir.path() / "pipe.jpg";
  // The pipe has no writer, so a plain blocking open for reading would hang the test here instead
  // of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(duplicates::compute_full_sha256(fifo.string(), {}, nullptr));
  EXPECT_FALSE(duplicates::compute_sample_digest(fifo.string(), 10, nullptr));
  const auto missing = duplicates::compute_full_sha256((dir.path() / "none.jpg").string(), {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST(ContentDigests, FullDigestProgressAndCancelBetweenBlocks) {
  test::TempDir dir;
  const auto path = dir.path() / "big.mp4";
  // Three whole blocks and five bytes more, so the last read is a partial one and the total is not
  // a multiple of the block.
  put(path, bytes_of(3 * duplicates::kFullDigestBlock + 5, 3));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  ASSERT_TRUE(duplicates::compute_full_sha256(
      path.string(), [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); }, nullptr));
  const std::uint64_t total = 3 * duplicates::kFullDigestBlock + 5;
  // Five reports are expected: one at zero before any data, one after each whole block, and one
  // for the five-byte tail. The literals also hold the block size at 1 MiB, so a change of
  // kFullDigestBlock fails here.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                      {0, total}, {1 << 20, total}, {2 << 20, total}, {3 << 20, total}, {total, total}}));

  operations::OperationControl control;
  int reports = 0;
  const auto cancelled = duplicates::compute_full_sha256(
      path.string(),
      [&](std::uint64_t done, std::uint64_t) {
        ++reports;
        // The flag goes up inside the report for the first block, so the next look at the control
        // has to come before the second block's report. The report at zero leaves it alone, which
        // shows that reading had really begun.
        if (done > 0) control.cancelled().store(true);
      },
      &control);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Analysis cancelled");
  EXPECT_EQ(reports, 2);  // the start and the first block, then no further block
}

// A group's members read side by side get exactly the digests each would
// get alone: copies, files that part from the first early, late or only at
// its end, longer and shorter ones, failures, and more members than are
// read at once.
TEST(ContentDigests, AlikeDigestsEqualDigestsAlone) {
  test::TempDir dir;
  const std::size_t block = duplicates::kFullDigestBlock;
  // Two whole blocks and a tail of 300 bytes. The tail lets one file differ in the last block
  // only, and lets another stop exactly on a block boundary while agreeing with this one up to
  // there.
  const std::string base = bytes_of(2 * block + 300, 11);
  std::string late = base;
  late[2 * block + 10] ^= 1;  // in the last block
  std::string early = base;
  early[5] ^= 1;
  // The order matters: the checks further down use positions 1 (a.jpg), 3 (late.jpg) and 9
  // (late-copy.jpg). New entries belong at the end, or those numbers have to move with them.
  const std::vector<std::pair<std::string, std::string>> files{
      {"missing-first.jpg", ""},  // never made: the next file reads first
      {"a.jpg", base},
      {"copy.jpg", base},
      {"late.jpg", late},
      {"early.jpg", early},
      {"longer.jpg", base + "x"},
      {"shorter.jpg", base.substr(0, 2 * block)},
      {"empty.jpg", ""},
      {"missing.jpg", ""},
      {"late-copy.jpg", late},
  };
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : files) {
    paths.push_back((dir.path() / name).string());
    // A missing file's path stays in the list though nothing is written, so results and paths keep
    // the same positions. The empty text beside such a name is unused, while empty.jpg really is
    // made with zero bytes.
    if (!name.starts_with("missing")) put(paths.back(), bytes);
  }
  // Past the number read at once: a second and a third turn.
  for (int i = 0; i < 20; ++i) {
    // These bring the list to 30 paths. The ones numbered 3, 10 and 17 take the early variant, so
    // the later turns hold differing files too.
    paths.push_back((dir.path() / ("more" + std::to_string(i) + ".jpg")).string());
    put(paths.back(), i % 7 == 3 ? early : base);
  }
  // Each report overwrites the one before it for the same position, so what stays is the final
  // pair of bytes done and total.
  std::map<std::size_t, std::pair<std::uint64_t, std::uint64_t>> last;
  const auto digests = duplicates::compute_alike_full_sha256(
      paths, [&](std::size_t i, std::uint64_t done, std::uint64_t total) { last[i] = {done, total}; }, nullptr);
  // There are two levels of failure. A file that can't be read fails only its own entry, and the
  // outer result still holds the digests of the others.
  ASSERT_TRUE(digests) << digests.error().text();
  ASSERT_EQ(digests->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const auto alone = duplicates::compute_full_sha256(paths[i], {}, nullptr);
    // Comparing success first, with ASSERT, keeps the dereferences below from touching an entry
    // that failed.
    ASSERT_EQ(static_cast<bool>((*digests)[i]), static_cast<bool>(alone));
    if (!alone) {
      EXPECT_EQ((*digests)[i].error().kind(), ErrorKind::NotFound);
      // The error names its own member, so a failure in a group can be traced to one file.
      EXPECT_EQ((*digests)[i].error().path(), paths[i]);
      continue;
    }
    EXPECT_EQ(*(*digests)[i], *alone);
    // Every file read is reported through to its end.
    EXPECT_EQ(last[i].first, last[i].second);
    // For empty.jpg both figures are 0, which is also what the map gives for a position with no
    // report. This check therefore doesn't prove that an empty file is reported.
    EXPECT_EQ(last[i].second, std::filesystem::file_size(paths[i]));
  }
  // late.jpg parts from a.jpg by one bit in the last block, so its digest must differ from a.jpg's
  // and still equal that of its own copy.
  EXPECT_NE(*(*digests)[3], *(*digests)[1]);
  EXPECT_EQ(*(*digests)[3], *(*digests)[9]);

  // The members go through the strategy: the exact one at once, another one
  // member after the other with the same answers.
  duplicates::FingerprintStrategy one_by_one = duplicates::exact_content_strategy();
  // The strategy is copied before its group function is cleared, so the one handed out by
  // exact_content_strategy() keeps its own. With the function null, full_digests_of_group has to
  // fall back on the digest for single files.
  one_by_one.alike_full_digests = nullptr;
  const auto again = duplicates::full_digests_of_group(one_by_one, paths, {}, nullptr);
  ASSERT_TRUE(again);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(static_cast<bool>((*again)[i]), static_cast<bool>((*digests)[i]));
    if ((*again)[i]) {
      EXPECT_EQ(*(*again)[i], *(*digests)[i]);
    }
  }

  // A cancel between blocks ends the whole group.
  operations::OperationControl control;
  const auto cancelled = duplicates::compute_alike_full_sha256(
      paths, [&](std::size_t, std::uint64_t done, std::uint64_t) { if (done > 0) control.cancelled().store(true); },
      &control);
  // Unlike a missing file, a cancel is the error of the outer result, so no partial list of
  // digests comes back.
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "Analysis cancelled");
}

TEST(AnalysisControl, PausedWaitsUntilCancelled) {
  operations::OperationControl control;
  // A null control is allowed and lets the work go on, which is why the digest calls above can
  // pass nullptr.
  EXPECT_TRUE(duplicates::poll_analysis_control(nullptr));
  EXPECT_TRUE(duplicates::poll_analysis_control(&control));
  control.paused().store(true);
  std::atomic<bool> returned{false};
  // The poll blocks while paused, so it needs a thread of its own; on the test's thread nobody
  // would be left to set the cancel.
  std::thread waiter([&] {
    const auto result = duplicates::poll_analysis_control(&control);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    }
    returned = true;
  });
  // Time enough for a poll that ignores the pause to come back and be noticed. The wait shows that
  // it blocks, not for how long it could.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(returned.load()) << "a paused check returned before the cancel";
  // The pause is left on, so the cancel has to end the wait by itself. A poll that looked for a
  // cancel only after the resume would hang in the join.
  control.cancelled().store(true);
  waiter.join();
  EXPECT_TRUE(returned.load());
}

// Marks every path holding "cloud" as content that lives only online.
class CloudNames final : public platform::PlaceholderSource {
 public:
  std::optional<platform::PlaceholderMarks> marks_of_path(const std::string& path) const override {
    if (path.find("cloud") == std::string::npos) return std::nullopt;
    return platform::PlaceholderMarks{.attributes = 0x400 | 0x1000, .state = 1};
  }
  // Success with an empty optional means that the file has no marks, which is different from a
  // failed lookup. In these tests the marks come from the path alone.
  Result<std::optional<platform::PlaceholderMarks>> marks_of_handle(int) const override {
    return std::optional<platform::PlaceholderMarks>();
  }
};

TEST(MediaCandidates, ClassifyByExtension) {
  const std::vector<std::pair<std::string, std::optional<MediaKind>>> cases{
      {"/a/b.jpg", MediaKind::Picture}, {"/a/B.JPG", MediaKind::Picture}, {"x.Rw2", MediaKind::Picture},
      {"/a/c.m2ts", MediaKind::Video},  {"v.3G2", MediaKind::Video},     {"/a/b.jpg.part", std::nullopt},
      {"/a/jpg", std::nullopt},         {"/a.jpg/b", std::nullopt},      {"/a/.mp4", MediaKind::Video},
      {"/a/b.txt", std::nullopt},       {"/a/b.", std::nullopt},         {"/a/b.jpgx", std::nullopt},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(duplicates::classify_media_path(path), kind) << path;
}

TEST(MediaCandidates, WalkCountsFiltersAndOrders) {
  test::TempDir dir;
  const fs::path root = dir.path() / "root";
  put(root / "b.JPG", "1");
  put(root / "a b" / "x.png", "22");
  put(root / "a" / "z.mp4", "333");
  put(root / "a" / "deep" / "y.jpg", "4444");
  put(root / "empty.jpg", "");
  put(root / "note.txt", "x");
  put(root / "c.jpg.part", "x");
  put(root / "jpg", "x");
  put(root / "cloud.jpg", "cloudy");
  // These two bytes aren't valid UTF-8, so the path can't be passed on as text. The file counts as
  // scanned and as media, then as the one error in the expected figures.
  put(root / std::string("\xff\xfe.jpg"), "not text");
  // If links inside the tree were followed, b.JPG and the content of folder a would turn up twice
  // and the scanned count would pass 10.
  fs::create_symlink(root / "b.JPG", root / "link.jpg");
  fs::create_directory_symlink(root / "a", root / "linked-folder");
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
  // Times: a whole second, milliseconds, 100 ns steps, before 1970.
  auto set_time = [](const fs::path& path, time_t seconds, long nanos) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    // A failed ASSERT leaves only this lambda, not the test, and it compiles only because the
    // lambda returns nothing.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  set_time(root / "b.JPG", 1'714'558'830, 0);
  set_time(root / "a b" / "x.png", 1'714'558'830, 123'000'000);
  set_time(root / "a" / "z.mp4", 1'714'558'830, 123'456'700);
  // 1601 is where Windows file times start counting. This file is expected below to have no
  // modification time at all, rather than a date in 1601.
  set_time(root / "a" / "deep" / "y.jpg", -11'644'473'600, 0);  // 1601-01-01

  CloudNames cloud;
  // Declared after the source it refers to, so it is destroyed first and doesn't outlive it.
  platform::ScopedPlaceholderSource scoped(cloud);
  struct Case {
    std::string name;
    bool recursive, pictures, videos, pictures_only, include_cloud;
    std::vector<std::string> paths;
    duplicates::DuplicateScanStats stats;
  };
  const std::string r = root.string();
  // Of the ten regular files in the tree seven have media extensions; taking away the empty, the
  // cloud and the unreadable name leaves four paths. Folders compare component by component, so
  // "a" comes before "a b"; comparing whole strings would reverse them, since a space sorts before
  // a slash. In the last row pictures_only overrides both flags, which leaves six media files, and
  // the cloud file is listed instead of skipped.
  const std::vector<Case> cases{
      {"recursive, both kinds", true, true, true, false, false,
       {r + "/a/deep/y.jpg", r + "/a/z.mp4", r + "/a b/x.png", r + "/b.JPG"},
       {.scanned_files = 10, .media_files = 7, .skipped_offline = 1, .errors = 1}},
      {"top level only", false, true, true, false, false, {r + "/b.JPG"},
       {.scanned_files = 7, .media_files = 4, .skipped_offline = 1, .errors = 1}},
      {"videos only", true, false, true, false, false, {r + "/a/z.mp4"},
       {.scanned_files = 10, .media_files = 1}},
      {"pictures only, whatever videos says", true, false, true, true, true,
       {r + "/a/deep/y.jpg", r + "/a b/x.png", r + "/b.JPG", r + "/cloud.jpg"},
       {.scanned_files = 10, .media_files = 6, .errors = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_for(root);
    request.recursive = c.recursive;
    request.pictures = c.pictures;
    request.videos = c.videos;
    request.include_cloud_files = c.include_cloud;
    duplicates::DuplicateScanStats stats;
    const auto found = duplicates::collect_media_candidates(request, c.pictures_only, nullptr, stats);
    ASSERT_TRUE(found);
    std::vector<std::string> paths;
    for (const auto& candidate : *found) paths.push_back(candidate.path);
    EXPECT_EQ(paths, c.paths);
    // A file of a kind that wasn't asked for counts as scanned but can't become skipped or an
    // error. That is why the videos-only row expects zero for both.
    EXPECT_EQ(stats.scanned_files, c.stats.scanned_files);
    EXPECT_EQ(stats.media_files, c.stats.media_files);
    EXPECT_EQ(stats.skipped_offline, c.stats.skipped_offline);
    EXPECT_EQ(stats.errors, c.stats.errors);
  }

  auto request = request_for(root);
  duplicates::DuplicateScanStats stats;
  const auto found = duplicates::collect_media_candidates(request, false, nullptr, stats);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 4u);
  EXPECT_EQ((*found)[0].modified, std::nullopt);
  // The fraction takes as many digits as the time needs, in steps of three: none for a whole
  // second, three for 123 ms, and nine for 123'456'700 ns.
  EXPECT_EQ((*found)[1].modified, "2024-05-01T10:20:30.123456700+00:00");
  EXPECT_EQ((*found)[2].modified, "2024-05-01T10:20:30.123+00:00");
  EXPECT_EQ((*found)[3].modified, "2024-05-01T10:20:30+00:00");
  EXPECT_EQ((*found)[1].kind, MediaKind::Video);
  EXPECT_EQ((*found)[3].size, 1u);

  // A root given through a link is walked; the cancel ends the walk.
  fs::create_directory_symlink(root, dir.path() / "root-link");
  duplicates::DuplicateScanStats via_link;
  EXPECT_EQ(duplicates::collect_media_candidates(request_for(dir.path() / "root-link"), false, nullptr, via_link)
                ->size(),
            4u);
  operations::OperationControl control;
  // Set before the walk begins, so the walk has to look at the control itself and can't leave that
  // to the digests.
  control.cancelled().store(true);
  duplicates::DuplicateScanStats cancelled;
  const auto stopped = duplicates::collect_media_candidates(request, false, &control, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "Analysis cancelled");
}

// The real digests, with every path they were asked about noted, and a
// failure for names holding "bad" (as an unreadable file gives).
struct Recorded {
  // Guards the two lists, which pool workers append to at the same time. The hook isn't covered by
  // it: tests set the hook before they start a scan.
  std::mutex mutex;
  std::vector<std::string> sampled;
  std::vector<std::string> verified;
  // Called with "sample" or "full" after the path is noted and before the file is read, on
  // whichever thread does the work. It runs without the mutex held, so a hook may lock the mutex
  // itself.
  std::function<void(std::string_view stage, const std::string& path)> hook;
};
Recorded& recorded() {
  // One instance serves the whole program, because the strategy's functions capture nothing and
  // have to find it by themselves. What one test leaves here would be seen by the next, so the
  // fixture clears it.
  static Recorded instance;
  return instance;
}

const duplicates::FingerprintStrategy& recording_strategy() {
  // No group function is given, so the members of a group are verified one by one through the
  // function below and each path gets noted.
  static const duplicates::FingerprintStrategy kStrategy{
      duplicates::exact_content_strategy().descriptor,
      [](const std::string& path, std::uint64_t size, const operations::OperationControl* control)
          -> Result<std::string> {
        {
          // The inner block drops the lock before the hook and the digest. Held longer, it would
          // deadlock with a hook that takes the same mutex, and workers would read one at a time.
          std::lock_guard lock(recorded().mutex);
          recorded().sampled.push_back(path);
        }
        if (recorded().hook) recorded().hook("sample", path);
        if (path.find("bad") != std::string::npos) return fail_errno(EACCES, path);
        return duplicates::compute_sample_digest(path, size, control);
      },
      [](const std::string& path, const duplicates::DigestProgress& progress,
         const operations::OperationControl* control) -> Result<std::string> {
        {
          std::lock_guard lock(recorded().mutex);
          recorded().verified.push_back(path);
        }
        if (recorded().hook) recorded().hook("full", path);
        // "worse" doesn't contain "bad", so such a file passes the sample stage and fails only
        // when it is read whole.
        if (path.find("worse") != std::string::npos) return fail_errno(EIO, path);
        return duplicates::compute_full_sha256(path, progress, control);
      }};
  return kStrategy;
}

// Every case runs with the scan's thread alone and with pool workers
// computing digests ahead of it: the answers must not differ.
class ExactScan : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    recorded().sampled.clear();
    recorded().verified.clear();
    recorded().hook = nullptr;
  }
  Result<duplicates::DuplicateScanResult> scan(const duplicates::DuplicateMediaScanRequest& request,
                                               const operations::OperationControl* control = nullptr) {
    // The parameter is the number of pool workers that help the scan's own thread; with 0 that
    // thread does everything.
    return duplicates::scan_exact_duplicates(request, recording_strategy(), control, log.context(),
                                             pool_workers(pool, GetParam()));
  }
  // Eight threads, more than the four workers asked for at most. The order of the members below
  // matters as well: root is built from dir, so dir has to come first.
  core::BlockingPool pool{8};
  test::TempDir dir;
  fs::path root = dir.path() / "root";
  ProgressLog log;
};

TEST_P(ExactScan, GroupsAndCounters) {
  const std::string prefix = bytes_of(65'536, 9);
  put(root / "ten1.jpg", "0123456789");
  put(root / "ten2.png", "0123456789");
  put(root / "sub" / "ten3.mp4", "0123456789");  // a video with a picture's bytes
  put(root / "same-size.jpg", "abcdefghij");     // equal size, other samples
  put(root / "p1.jpg", prefix + bytes_of(100'000 - 65'536, 1));  // equal first 64 KiB
  put(root / "p2.jpg", prefix + bytes_of(100'000 - 65'536, 2));
  put(root / "m1.mov", bytes_of(1 << 20, 4));
  put(root / "m2.mov", bytes_of(1 << 20, 4));
  put(root / "unique.jpg", bytes_of(77, 5));
  // A hard link is the same file under a second name, yet it is expected to be listed and read
  // like any copy.
  fs::create_hard_link(root / "m1.mov", root / "sub" / "hard.mov");
  put(root / "bad.jpg", "0123456789");  // unreadable for the sample stage
  // h1-worse.jpg has the bytes of h2.jpg but fails when read whole. That leaves h2.jpg alone, and
  // a single file makes no group.
  put(root / "h1-worse.jpg", bytes_of(33, 6));
  put(root / "h2.jpg", bytes_of(33, 6));

  const auto result = scan(request_for(root));
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->groups.size(), 2u);
  const auto& videos = result->groups[0];  // 2 MiB to reclaim before 20 bytes
  // Members come in path order, not name order: hard.mov lies in the folder "sub", which sorts
  // after "m2.mov". For the same reason ten3.mp4 leads the other group, as "sub" sorts before
  // "ten1.jpg".
  EXPECT_EQ(names_of(videos), (std::vector<std::string>{"m1.mov", "m2.mov", "hard.mov"}));
  // Everything but one member counts as reclaimable: two of three files of 1 MiB. The hard link is
  // included in that figure.
  EXPECT_EQ(videos.reclaimable_bytes, 2u << 20);
  const auto& tens = result->groups[1];
  EXPECT_EQ(names_of(tens), (std::vector<std::string>{"ten3.mp4", "ten1.jpg", "ten2.png"}));
  EXPECT_EQ(tens.file_size, 10u);
  EXPECT_EQ(tens.reclaimable_bytes, 20u);
  EXPECT_EQ(tens.files[0].media_kind, MediaKind::Video);
  EXPECT_EQ(tens.files[1].media_kind, MediaKind::Picture);
  // The group's id is the full digest of the shared content, checked against the system's tool.
  EXPECT_EQ(tens.id, "sha256:" + shell_output("printf 0123456789 | sha256sum").substr(0, 64));
  EXPECT_FALSE(tens.similarity);
  EXPECT_EQ(tens.files[0].path, (root / "sub" / "ten3.mp4").string());

  const auto& s = result->stats;
  EXPECT_EQ(s.scanned_files, 13u);
  EXPECT_EQ(s.media_files, 13u);
  // Candidates are files that share their size with another: five of 10 bytes, two of 100'000,
  // three of 1 MiB and two of 33.
  EXPECT_EQ(s.candidate_files, 12u);  // all but unique.jpg
  EXPECT_EQ(s.hashed_files, 11u);     // all but bad.jpg
  EXPECT_EQ(s.errors, 2u);            // bad.jpg sampled, h1-worse.jpg verified
  EXPECT_EQ(s.cached_fingerprints + s.calculated_fingerprints, 0u);
  EXPECT_EQ(result->algorithm, (duplicates::DuplicateScanAlgorithm{"sha256-staged", 1, true}));

  // The size-unique file was never opened; same-size.jpg's samples differ,
  // so it was never read whole; p1 and p2 were.
  const auto& sampled = recorded().sampled;
  const auto& verified = recorded().verified;
  EXPECT_EQ(std::ranges::count(sampled, (root / "unique.jpg").string()), 0);
  EXPECT_EQ(std::ranges::count(verified, (root / "same-size.jpg").string()), 0);
  // At 100'000 bytes the sample covers only the first 64 KiB, which these two share. Only reading
  // them whole can tell them apart.
  EXPECT_EQ(std::ranges::count(verified, (root / "p1.jpg").string()), 1);
  // Three tens, p1 and p2, the three videos, and both files of 33 bytes. A path is noted before
  // its failure is raised, so h1-worse.jpg is among them.
  EXPECT_EQ(verified.size(), 10u);

  // Phases: samples, verification, then the end; the first report of each
  // is forced, and the verification's bytes never pass their total.
  EXPECT_EQ(log.phases(), (std::vector{DuplicateScanPhase::FingerprintingCandidates,
                                       DuplicateScanPhase::VerifyingExactMatches, DuplicateScanPhase::Finished}));
  EXPECT_TRUE(duplicates::is_forced_report(log.reports.front()));
  EXPECT_EQ(log.reports.front().files_total, 12u);
  for (const auto& report : log.reports) {
    if (report.phase != DuplicateScanPhase::VerifyingExactMatches) continue;
    EXPECT_EQ(report.files_total, 10u);
    EXPECT_LE(report.bytes_done, report.bytes_total);
    // The sum over the ten files to verify: three of 1 MiB, three of 10 bytes, two of 100'000 and
    // two of 33. The total is known from the first report of the phase and stays the same even
    // though one file fails.
    EXPECT_EQ(report.bytes_total, 3u * (1u << 20) + 30 + 200'000 + 66);
  }
}

TEST_P(ExactScan, RefusalsAndKindFilters) {
  put(root / "a.mp4", "same");
  put(root / "b.mp4", "same");
  put(dir.path() / "file.jpg", "x");
  auto request = request_for(root);
  request.videos = false;
  const auto no_videos = scan(request);
  ASSERT_TRUE(no_videos);
  EXPECT_TRUE(no_videos->groups.empty());
  EXPECT_EQ(no_videos->stats.scanned_files, 2u);
  EXPECT_EQ(no_videos->stats.media_files, 0u);

  // The videos were switched off above, so now neither kind is wanted and the request itself is
  // refused.
  request.pictures = false;
  EXPECT_EQ(scan(request).error().text(), "Select at least one media type");
  // One root for each condition: not absolute, not existing, and existing but not a folder.
  for (const std::string& root_text : {std::string("relative/path"), (dir.path() / "none").string(),
                                      (dir.path() / "file.jpg").string()}) {
    auto bad = request_for(root);
    bad.root = root_text;
    EXPECT_EQ(scan(bad).error().text(), "Analysis root must be an existing absolute folder") << root_text;
  }
  EXPECT_TRUE(recorded().sampled.empty());
}

TEST_P(ExactScan, CancelInEveryPhase) {
  put(root / "a.jpg", "same bytes");
  put(root / "b.jpg", "same bytes");
  for (const std::string_view stage : {"walk", "sample", "full"}) {
    SCOPED_TRACE(stage);
    operations::OperationControl control;
    // No digest runs during the walk, so the hook can't raise this one and the flag is set before
    // the scan starts.
    if (stage == "walk") control.cancelled().store(true);
    // The hook refers to this round's control and stage. It is replaced in the next round before
    // another scan runs, so it isn't called after they are gone. The two files are copies, which
    // makes the scan reach both digest stages.
    recorded().hook = [&](std::string_view at, const std::string&) {
      if (at == stage) control.cancelled().store(true);
    };
    const auto result = scan(request_for(root), &control);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Analysis cancelled");
    EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  }
}

// A pause stops the claiming of files: beyond the files the scan and its
// workers had already begun, nothing is read until the resume.
TEST_P(ExactScan, PauseHoldsEveryWorker) {
  for (unsigned i = 0; i < 40; ++i) put(root / ("f" + std::to_string(i) + ".jpg"), "same size");
  operations::OperationControl control;
  std::atomic<std::size_t> at_pause{0};
  recorded().hook = [&](std::string_view stage, const std::string&) {
    std::lock_guard lock(recorded().mutex);
    // At least three: workers record in parallel, so the count can pass 3
    // between two calls of this hook.
    if (stage == "sample" && recorded().sampled.size() >= 3 && at_pause == 0) {
      control.paused().store(true);
      // Stored after the pause flag: once the test's thread sees a count other than zero, the
      // pause is already in force.
      at_pause = recorded().sampled.size();
    }
  };
  auto scan_done = std::async(std::launch::async, [&] { return scan(request_for(root), &control); });
  // Whatever fails below, the scan ends before its future is dropped.
  struct CancelOnExit {
    operations::OperationControl& control;
    // Declared after the future, so it runs first when an ASSERT leaves the test early. A future
    // from std::async waits for its task when destroyed, and a scan still paused would make that
    // wait endless.
    ~CancelOnExit() { control.cancelled().store(true); }
  } cancel_on_exit{control};
  const auto deadline = std::chrono::steady_clock::now() + test::wait_deadline();
  while (at_pause == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the third sampled file";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(scan_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a paused scan ended";
  {
    std::lock_guard lock(recorded().mutex);
    // Each worker and the scan's own thread may have taken one more file before noticing the
    // pause. With a count of 3 at the pause, that allows 4 files when serial and 8 with four
    // workers. The lock is needed because the scan is still running.
    EXPECT_LE(recorded().sampled.size(), at_pause + GetParam() + 1);
  }
  control.paused().store(false);
  ASSERT_EQ(scan_done.wait_for(test::wait_deadline()), std::future_status::ready) << "the resumed scan";
  const auto result = scan_done.get();
  ASSERT_TRUE(result) << result.error().text();
  ASSERT_EQ(result->groups.size(), 1u);
  EXPECT_EQ(result->groups[0].files.size(), 40u);
  // Exactly one sample for each file: the pause neither loses a file nor has one read twice.
  EXPECT_EQ(recorded().sampled.size(), 40u);
}

// Paused while a worker reads a file whole, the scan says nothing until the
// resume: the held worker's unchanged figures are not sent again and again
// while the scan's thread waits for its answer.
TEST_P(ExactScan, PausedVerificationSendsNoProgress) {
  if (GetParam() == 0) GTEST_SKIP() << "only a worker's file is waited on";
  // Four pairs of copies, four groups: some go to the workers.
  for (int i = 0; i < 8; ++i) put(root / ("f" + std::to_string(i) + ".jpg"), bytes_of((4 << 20) + i / 2, i / 2));
  operations::OperationControl control;
  std::atomic<bool> paused{false};
  // Lets the hook tell a worker from the scan's own thread. It is set inside the task before the
  // scan begins, so the hook can't run with it still empty.
  std::atomic<std::thread::id> scan_thread{};
  recorded().hook = [&](std::string_view stage, const std::string&) {
    // The thread is compared first, so the scan's own reads don't use up the single exchange. The
    // first worker to get there sets the pause, and later calls find the flag already set.
    if (stage == "full" && std::this_thread::get_id() != scan_thread.load() && !paused.exchange(true)) {
      control.paused().store(true);
    }
  };
  std::atomic<std::size_t> reports{0};
  const duplicates::ScanProgressContext counting{[&](const duplicates::DuplicateScanProgress&) { ++reports; }};
  auto scan_done = std::async(std::launch::async, [&] {
    scan_thread = std::this_thread::get_id();
    return duplicates::scan_exact_duplicates(request_for(root), recording_strategy(), &control, counting,
                                             pool_workers(pool, GetParam()));
  });
  struct CancelOnExit {
    operations::OperationControl& control;
    ~CancelOnExit() { control.cancelled().store(true); }
  } cancel_on_exit{control};
  const auto deadline = std::chrono::steady_clock::now() + test::wait_deadline();
  while (!paused) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a file read whole by a worker";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The scan's thread finishes what it was reading itself and comes to wait
  // for the held worker's file.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Counted only now, because reports sent while the scan's thread was still finishing its own
  // file are legitimate.
  const std::size_t at_pause = reports.load();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(reports.load(), at_pause) << "progress sent while paused";
  control.paused().store(false);
  ASSERT_EQ(scan_done.wait_for(test::wait_deadline()), std::future_status::ready) << "the resumed scan";
  const auto result = scan_done.get();
  ASSERT_TRUE(result) << result.error().text();
  // Each pair has a size of its own, 4 MiB plus 0 to 3 bytes, so the files fall into four groups
  // of two.
  ASSERT_EQ(result->groups.size(), 4u);
  for (const auto& group : result->groups) EXPECT_EQ(group.files.size(), 2u);
}

// Exact groups equal those of jdupes over the same tree, restricted to
// media candidates.
TEST_P(ExactScan, AgreesWithJdupes) {
  const auto found = shell_output("command -v jdupes");
  ASSERT_FALSE(found.empty()) << "jdupes is missing: scripts/setup installs it";
  for (unsigned i = 0; i < 40; ++i) {
    // The sizes are 1, 70'001, 140'001, 210'001 and 280'001, so files with one sample span and
    // files with three both occur.
    const std::size_t size = 1 + (i % 5) * 70'000;
    const std::string name = "f" + std::to_string(i) + (i % 3 == 0 ? ".mp4" : i % 3 == 1 ? ".jpg" : ".txt");
    // Size and seed both repeat after 35 files, so f1.jpg and f36.mp4 are copies although their
    // kinds and folders differ. The match of f0.mp4 is f35.txt, which isn't media and must not
    // bring it into a group.
    put(root / ("d" + std::to_string(i % 4)) / name, bytes_of(size, i % 7));
  }
  fs::create_hard_link(root / "d1" / "f1.jpg", root / "d2" / "hard.jpg");
  put(root / "d0" / "empty.jpg", "");
  // A group's members one after the other, and read side by side.
  const auto member_sets = [](const duplicates::DuplicateScanResult& result) {
    // Sets of sets make the comparison independent of the order of groups and of members, which
    // the two tools need not share.
    std::set<std::set<std::string>> sets;
    for (const auto& group : result.groups) {
      std::set<std::string> members;
      for (const auto& file : group.files) members.insert(file.path);
      sets.insert(members);
    }
    return sets;
  };
  const auto result = scan(request_for(root));
  ASSERT_TRUE(result);
  const auto ours = member_sets(*result);
  // The unwrapped strategy brings its group function, so here the members are read side by side.
  // The groups and counts must match those of the run that reads them one by one.
  const auto side_by_side = duplicates::scan_exact_duplicates(
      request_for(root), duplicates::exact_content_strategy(), nullptr, {}, pool_workers(pool, GetParam()));
  ASSERT_TRUE(side_by_side);
  EXPECT_EQ(member_sets(*side_by_side), ours);
  EXPECT_EQ(side_by_side->stats.hashed_files, result->stats.hashed_files);
  EXPECT_EQ(side_by_side->stats.errors, result->stats.errors);
  std::set<std::set<std::string>> theirs;
  std::set<std::string> current;
  // By default jdupes leaves out hard links to the same file; -H makes it list them as duplicates,
  // as this scan does. -r goes into subfolders and -q hides the progress display.
  const std::string listing = shell_output("jdupes -r -H -q '" + root.string() + "'");
  std::size_t at = 0;
  while (at <= listing.size()) {
    // Without a further newline find gives npos, and the minimum turns that into the end of the
    // text. The step to end + 1 then passes the size and ends the loop.
    const std::size_t end = std::min(listing.find('\n', at), listing.size());
    const std::string line = listing.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      // A blank line closes a group. Dropping the files that aren't media can leave a single name,
      // which is no longer a group.
      if (current.size() >= 2) theirs.insert(current);
      current.clear();
      continue;
    }
    if (duplicates::classify_media_path(line)) current.insert(line);
  }
  // Takes in a last group that no blank line follows.
  if (current.size() >= 2) theirs.insert(current);
  // Without this, two empty results would agree and the test would pass having compared nothing.
  EXPECT_FALSE(ours.empty());
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Workers, ExactScan, ::testing::Values(0u, 4u),
                         [](const auto& info) { return info.param == 0 ? "Serial" : "FourWorkers"; });

}  // namespace
}  // namespace tx::duplicates_test
