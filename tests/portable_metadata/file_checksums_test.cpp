// File digests against the system's own tools, the comparison with a typed
// value, and manifests that `sha256sum -c` reads back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <random>

#include "core/runtime.h"

#include "portable_metadata/file_checksums.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/result_text.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::portable_metadata {
namespace {

namespace checksum_test {

// Runs compute_file_checksum and write_checksum_manifest against real files, mostly in a temporary
// directory made by each test. Inputs are put down with write_bytes, and oracle supplies the
// digest an independent program finds for the same file. Checksum results then feed the manifest
// writer, whose output is read back byte for byte and, in two tests, handed to sha256sum. Failures
// are compared as text through result_text. The cases that could block go through a runtime's
// blocking pool, and the full disk case runs inside a private mount namespace.
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The first word a tool prints for `path`.
std::string tool_digest(const std::string& program, const std::vector<std::string>& args) {
  const auto run = test::run_process(program, args, "");
  EXPECT_EQ(run.exit_code, 0) << program << ": " << run.err;
  // The sum tools print the digest, two spaces and the path, while the Python command prints the
  // digest and a line feed, so cutting at either character serves both. With neither present the
  // whole output is returned.
  return run.out.substr(0, run.out.find_first_of(" \n"));
}

// Takes the family, not the name as typed: "md5" becomes /usr/bin/md5sum, whereas "Whirlpool"
// would name a tool that does not exist. CRC-32 goes through Python's zlib instead.
std::string oracle(std::string_view family, const std::filesystem::path& path) {
  if (family == "crc32") {
    // The %08x pads to eight digits, which matters for a CRC with leading zeros such as 001685f0.
    // The path travels as an argument, so it needs no quoting inside the Python text.
    return tool_digest("/usr/bin/python3",
                       {"-c", "import sys,zlib;print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))",
                        path.string()});
  }
  return tool_digest(fmt::format("/usr/bin/{}sum", family), {path.string()});
}

}  // namespace checksum_test

TEST(FileChecksums, EveryNameFormMatchesTheSystemToolsOnEmptySmallAndMultiBlockFiles) {
  test::TempDir dir;
  std::string large(3 * kChecksumBlockSize + 17, '\0');  // several reads and a short last one
  // The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
  std::mt19937 random(47);
  for (auto& byte : large) byte = static_cast<char>(random());
  // "x31" was picked for its CRC-32, 001685f0, whose two leading zeros would vanish if the number
  // were printed without padding.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"small", "abc"}, {"lead-zero-crc", "x31"}, {"large", large}};
  for (const auto& [name, bytes] : files) checksum_test::write_bytes(dir.path() / name, bytes);

  // The reported name and the algorithm used are separate answers. An empty or unknown name is
  // digested as SHA-256, yet the result still carries the lower-cased typed name, so "Whirlpool"
  // reports "whirlpool" with 64 digits.
  const struct {
    std::string name;  // as typed
    std::string reported;
    std::string family;
    // Two hex digits for each digest byte: MD5 has 16 bytes, hence 32, and CRC-32 has 4, hence 8.
    std::size_t digits;
  } names[] = {
      {"md5", "md5", "md5", 32},
      {"MD5", "md5", "md5", 32},
      {"crc32", "crc32", "crc32", 8},
      {"CRC-32", "crc-32", "crc32", 8},
      {"sha512", "sha512", "sha512", 128},
      {"SHA-512", "sha-512", "sha512", 128},
      {"sha256", "sha256", "sha256", 64},
      {"Sha-256", "sha-256", "sha256", 64},
      {"", "", "sha256", 64},
      {"Whirlpool", "whirlpool", "sha256", 64},
      {"ΣHA1", "σha1", "sha256", 64},  // full Unicode lower-casing, not ASCII
  };
  for (const auto& [file, bytes] : files) {
    const auto path = (dir.path() / file).string();
    for (const auto& c : names) {
      SCOPED_TRACE(file + " / " + c.name);
      const auto result = compute_file_checksum(path, c.name, std::nullopt);
      // This has to stop the test, because the lines after it dereference the result.
      ASSERT_TRUE(result) << test::result_text(result);
      EXPECT_EQ(result->path, path);
      EXPECT_EQ(result->algorithm, c.reported);
      EXPECT_EQ(result->size, bytes.size());
      EXPECT_EQ(result->hash.size(), c.digits);
      EXPECT_EQ(result->hash, checksum_test::oracle(c.family, path));
      // With no expected value there is nothing to compare, so verified stays empty and is not
      // false.
      EXPECT_EQ(result->verified, std::nullopt);
    }
  }
  // The literals here and below pin the padding without relying on the oracle: the CRC-32 of no
  // bytes is 0, which must still come out as eight digits.
  EXPECT_EQ(compute_file_checksum((dir.path() / "empty").string(), "crc32", std::nullopt)->hash, "00000000");
  EXPECT_EQ(compute_file_checksum((dir.path() / "lead-zero-crc").string(), "crc-32", std::nullopt)->hash, "001685f0");
}

TEST(FileChecksums, ExpectedValuesCompareTrimmedAndIgnoringAsciiCase) {
  test::TempDir dir;
  const auto path = (dir.path() / "abc").string();
  checksum_test::write_bytes(path, "abc");
  // The well-known MD5 of the three bytes "abc", which is what the file holds.
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  std::string upper = md5;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits pass through unchanged, so only the letters a to f differ from md5.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only surrounding white space and letter case are forgiven. A prefix, one digit too few (31) or
  // one too many (33) gives false, and so does an empty string: a value that was given but is
  // blank still counts as a comparison.
  const struct {
    std::string expected;
    bool verified;
  } cases[] = {
      {md5, true},
      {upper, true},
      {"  " + upper + "  ", true},
      {md5 + "\n", true},
      {"\u00a0" + md5 + "\u2003\r\n", true},  // Unicode white space, not only ASCII
      {"md5:" + md5, false},
      {md5.substr(1), false},
      {md5 + "0", false},
      {"", false},
      {"not hex at all", false},
  };
  for (const auto& c : cases) {
    const auto result = compute_file_checksum(path, "md5", c.expected);
    ASSERT_TRUE(result) << test::result_text(result);
    EXPECT_EQ(result->verified, c.verified) << '"' << c.expected << '"';
  }
}

TEST(FileChecksums, FilesThatCannotBeReadAnswerTheSystemText) {
  test::TempDir dir;
  EXPECT_EQ(test::result_text(compute_file_checksum((dir.path() / "missing").string(), "md5", std::nullopt)),
            "No such file or directory (os error 2)");
  // A folder opens on Linux; its first read is what fails.
  EXPECT_EQ(test::result_text(compute_file_checksum(dir.path().string(), "sha256", "00")),
            "Is a directory (os error 21)");
  EXPECT_EQ(test::result_text(compute_file_checksum((dir.path() / "missing" / "x").string(), "", std::nullopt)),
            "No such file or directory (os error 2)");
  // An error made from an errno carries the system's text and its number, while one made with its
  // own text comes back without any suffix.
  EXPECT_EQ(describe_io_error(Error::from_errno(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(describe_io_error(Error::with_text(ErrorKind::Io, "failed to fill whole buffer")),
            "failed to fill whole buffer");
}

// Trailing slashes and "." components are skipped, so "/home/u/album//." yields "album". When the
// path ends in ".." or has no named component, the text is returned untouched, which leaves
// "/home/u/.." as it was.
TEST(FileChecksums, ManifestNamesAreTheLastNamedComponentOrTheWholeText) {
  const struct {
    std::string path, name;
  } cases[] = {
      {"/home/u/photo.jpg", "photo.jpg"},
      {"photo.jpg", "photo.jpg"},
      {"/home/u/album/", "album"},
      {"/home/u/album//.", "album"},
      {"/home/u/./a b.txt", "a b.txt"},
      {"/home/u/..", "/home/u/.."},
      {"../", "../"},
      {"/", "/"},
      {"//", "//"},
      {".", "."},
      {"", ""},
      {"C:\\dir\\x.txt", "C:\\dir\\x.txt"},  // a backslash is a name byte on Linux
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_file_name(c.path), c.name) << c.path;
}

TEST(FileChecksums, SavedManifestPassesSha256sumCheck) {
  test::TempDir dir;
  std::vector<records::ChecksumResult> results;
  // The three names cover a plain one, one with a space, which must not end the name when the
  // manifest is parsed, and a file without content.
  for (const std::string name : {"one.txt", "two words.bin", "empty"}) {
    const auto path = (dir.path() / name).string();
    checksum_test::write_bytes(path, name == "empty" ? "" : name + " body");
    results.push_back(*compute_file_checksum(path, "sha256", std::nullopt));
  }
  const auto manifest = dir.path() / "SHA256SUMS";
  ASSERT_EQ(test::result_text(write_checksum_manifest({manifest.string(), results})), "ok");

  std::string expected;
  // Lines keep the order of the results, with two spaces between digest and bare file name, the
  // form that sha256sum expects.
  for (const auto& r : results) expected += r.hash + "  " + manifest_file_name(r.path) + "\n";
  std::ifstream in(manifest, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);

  // The manifest holds bare names, so the check has to run inside the directory. The "sh" argument
  // fills $0, which makes the directory $1 and keeps it out of the shell text.
  const auto check = test::run_process("/bin/sh", {"-c", "cd \"$1\" && sha256sum -c SHA256SUMS", "sh", dir.path().string()}, "");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "one.txt: OK\ntwo words.bin: OK\nempty: OK\n");
}

// A FIFO never gets a writer or a reader here, and /dev/zero never ends: each
// call must answer at once, and forty manifests aimed at a FIFO must leave
// the blocking pool serving. A call that hangs aborts the run naming it.
TEST(FileChecksums, SpecialFilesAreRefusedWithoutWaitingAndThePoolKeepsServing) {
  test::TempDir dir;
  const auto pipe = (dir.path() / "pipe").string();
  // Opening a FIFO normally waits for the other end, so a plain open of this path would hold its
  // thread for good.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto regular = (dir.path() / "abc").string();
  checksum_test::write_bytes(regular, "abc");
  // Made by hand, so that the manifest jobs depend on no checksum job.
  const records::ChecksumResult line{regular, "md5", "900150983cd24fb0d6963f7d28e17f72", 3, std::nullopt};

  core::Runtime runtime(1, 4);
  // Posts a job and hands back a future for its text. The promise cannot be copied, so a shared
  // pointer lets the posted lambda be copied and keeps the promise alive until the job has run.
  // The job must return something that converts to std::string.
  const auto on_pool = [&runtime](auto job) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto answer = promise->get_future();
    runtime.post_blocking([promise, job = std::move(job)] { promise->set_value(job()); });
    return answer;
  };
  std::vector<std::future<std::string>> manifests;
  // These jobs capture the path and the line by reference. Both are declared before the runtime
  // and so are destroyed after it, an order to keep when moving declarations.
  for (int i = 0; i < 40; ++i)
    manifests.push_back(on_pool([&] { return test::result_text(write_checksum_manifest({pipe, {line}})); }));
  auto of_pipe = on_pool([&] { return test::result_text(compute_file_checksum(pipe, "md5", std::nullopt)); });
  auto of_zero = on_pool([] { return test::result_text(compute_file_checksum("/dev/zero", "sha256", "00")); });
  // Posted last on purpose: its answer shows that the jobs ahead of it have not used up the
  // threads.
  auto of_file = on_pool([&] { return compute_file_checksum(regular, "md5", std::nullopt)->hash; });

  for (auto& manifest : manifests) EXPECT_EQ(test::get_within(manifest, "a manifest onto a FIFO"), "Not a regular file");
  EXPECT_EQ(test::get_within(of_pipe, "the checksum of a FIFO"), "Not a regular file");
  EXPECT_EQ(test::get_within(of_zero, "the checksum of /dev/zero"), "Not a regular file");
  EXPECT_EQ(test::get_within(of_file, "a checksum queued behind them"), line.hash);
  struct stat status {};
  // lstat looks at the name itself, so this would notice a manifest renamed over the FIFO.
  ASSERT_EQ(::lstat(pipe.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO stays";
}

// A name holding a line feed would otherwise make a second line that names
// a file the user never chose.
TEST(FileChecksums, ANameWithALineFeedIsEscapedAsTheChecksumToolsWriteIt) {
  test::TempDir dir;
  // Written raw, this name would end its line after "x" and start another with 64 hex digits, two
  // spaces and "passwd", a well-formed SHA-256 entry.
  const std::string forged = "x\n0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  passwd";
  const std::string both = "back\\slash\nand feed";
  std::vector<records::ChecksumResult> results;
  for (const std::string& name : {forged, both, std::string("plain\\name")}) {
    const auto path = (dir.path() / name).string();
    checksum_test::write_bytes(path, name);
    results.push_back(*compute_file_checksum(path, "sha256", std::nullopt));
  }
  const auto manifest = dir.path() / "SHA256SUMS";
  ASSERT_EQ(test::result_text(write_checksum_manifest({manifest.string(), results})), "ok");
  std::ifstream in(manifest, std::ios::binary);
  // A line whose name holds a line feed starts with a backslash, and within that name a line feed
  // becomes \n and a backslash is doubled. The third name has a backslash but no line feed, so its
  // line has no marker and the name stays as it is.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "\\" + results[0].hash + "  x\\n0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef  passwd\n" +
                "\\" + results[1].hash + "  back\\\\slash\\nand feed\n" + results[2].hash + "  plain\\name\n");

  const auto check = test::run_process("/bin/sh", {"-c", "cd \"$1\" && sha256sum -c SHA256SUMS", "sh", dir.path().string()}, "");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 3) << check.out;
  // Three files checked, and no line of its own for the forged name.
  EXPECT_EQ(("\n" + check.out).find("\npasswd"), std::string::npos) << check.out;
}

TEST(FileChecksums, AManifestIsPublishedWholeOverWhatHoldsItsName) {
  test::TempDir dir;
  // Neither the file nor a valid digest exists. The writer copies the hash as given and takes only
  // the last component of the path, without checking either.
  const records::ChecksumResult line{"/x/UNCHECKED", "md5", "NotHex", 1, std::nullopt};
  const auto target = dir.path() / "real.sums";
  checksum_test::write_bytes(target, "old content that is longer\n");
  ::chmod(target.c_str(), 0640);

  // A replaced manifest keeps its mode; nothing is left beside it.
  ASSERT_EQ(test::result_text(write_checksum_manifest({target.string(), {}})), "ok");
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  struct stat status {};
  ::stat(target.c_str(), &status);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(status.st_mode & 0777, 0640u);
  ASSERT_EQ(test::result_text(write_checksum_manifest({target.string(), {line}})), "ok");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "NotHex  UNCHECKED\n");

  // A link under the name is replaced by the manifest; what it pointed at stays.
  const auto link = dir.path() / "link.sums";
  std::filesystem::create_symlink(target, link);
  ASSERT_EQ(test::result_text(write_checksum_manifest({link.string(), {}})), "ok");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  // is_regular_file follows links, so it proves something only together with the is_symlink check
  // before it.
  EXPECT_TRUE(std::filesystem::is_regular_file(link));
  EXPECT_EQ(std::filesystem::file_size(link), 0u);
  // "NotHex  UNCHECKED" and its line feed make 18 bytes, so the file the link pointed at was not
  // emptied.
  EXPECT_EQ(std::filesystem::file_size(target), 18u);
  // Exactly these two names also means that no temporary file outlived the writes.
  EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"link.sums", "real.sums"}));

  EXPECT_EQ(test::result_text(write_checksum_manifest({(dir.path() / "no" / "m.sums").string(), {line}})),
            "No such file or directory (os error 2)");
  // A missing parent folder is reported and not created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
  EXPECT_EQ(test::result_text(write_checksum_manifest({dir.path().string(), {line}})),
            "Is a directory (os error 21)");
  // A device is no manifest to replace (and /dev must not get one).
  EXPECT_EQ(test::result_text(write_checksum_manifest({"/dev/full", {line}})), "Not a regular file");
  ASSERT_EQ(::lstat("/dev/full", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

TEST(FileChecksums, AFullDiskLeavesTheOldManifestWhole) {
  // The body reports by its return value, an empty string when all held and otherwise what went
  // wrong, and the test compares that text outside.
  const auto answer = test::in_private_mounts([]() -> std::string {
    test::TempDir dir;
    const auto small = dir.path() / "small";
    std::filesystem::create_directories(small);
    if (!test::mount_tmpfs(small, false, "256k")) return "no tmpfs";
    const auto manifest = small / "SHA256SUMS";
    const std::string old_text = "old manifest\n";
    // The old manifest has to be in place before the filler takes the remaining space.
    checksum_test::write_bytes(manifest, old_text);
    // Fill what is left, so that no new manifest fits.
    {
      std::ofstream filler(small / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) filler.flush();
    }
    // Each line takes 64 + 2 + 4 + 1 = 71 bytes, so 2000 of them need 142000. That would fit on an
    // empty 256k disk but not in whatever the filler left over.
    std::vector<records::ChecksumResult> many(2000, {"/x/file", "sha256", std::string(64, 'a'), 1, std::nullopt});
    const auto written = write_checksum_manifest({manifest.string(), many});
    if (test::result_text(written) != "No space left on device (os error 28)") return "text: " + test::result_text(written);
    std::ifstream in(manifest, std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != old_text) return "the old manifest changed";
    // A partly written new manifest under another name would show up here as a third entry.
    if (test::names_in(small) != std::vector<std::string>{"SHA256SUMS", "filler"}) return "something is left";
    return std::string();
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace tx::portable_metadata
