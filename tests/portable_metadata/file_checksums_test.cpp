// File digests against the system's own tools, the comparison with a typed
// value, and manifests that `sha256sum -c` reads back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "portable_metadata/file_checksums.h"
#include "test_support/result_text.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::portable_metadata {
namespace {

namespace checksum_test {

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The first word a tool prints for `path`.
std::string tool_digest(const std::string& program, const std::vector<std::string>& args) {
  const auto run = test::run_process(program, args, "");
  EXPECT_EQ(run.exit_code, 0) << program << ": " << run.err;
  return run.out.substr(0, run.out.find_first_of(" \n"));
}

std::string oracle(std::string_view family, const std::filesystem::path& path) {
  if (family == "crc32") {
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
  std::mt19937 random(47);
  for (auto& byte : large) byte = static_cast<char>(random());
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"small", "abc"}, {"lead-zero-crc", "x31"}, {"large", large}};
  for (const auto& [name, bytes] : files) checksum_test::write_bytes(dir.path() / name, bytes);

  const struct {
    std::string name;  // as typed
    std::string reported;
    std::string family;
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
      ASSERT_TRUE(result) << test::result_text(result);
      EXPECT_EQ(result->path, path);
      EXPECT_EQ(result->algorithm, c.reported);
      EXPECT_EQ(result->size, bytes.size());
      EXPECT_EQ(result->hash.size(), c.digits);
      EXPECT_EQ(result->hash, checksum_test::oracle(c.family, path));
      EXPECT_EQ(result->verified, std::nullopt);
    }
  }
  EXPECT_EQ(compute_file_checksum((dir.path() / "empty").string(), "crc32", std::nullopt)->hash, "00000000");
  EXPECT_EQ(compute_file_checksum((dir.path() / "lead-zero-crc").string(), "crc-32", std::nullopt)->hash, "001685f0");
}

TEST(FileChecksums, ExpectedValuesCompareTrimmedAndIgnoringAsciiCase) {
  test::TempDir dir;
  const auto path = (dir.path() / "abc").string();
  checksum_test::write_bytes(path, "abc");
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  std::string upper = md5;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
  // A named pipe without a writer is read to its end at once, never waited on.
  const auto pipe = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto piped = compute_file_checksum(pipe, "md5", std::nullopt);
  ASSERT_TRUE(piped.has_value()) << piped.error().text();
  EXPECT_EQ(piped->hash, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(describe_io_error(Error::from_errno(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(describe_io_error(Error::with_text(ErrorKind::Io, "failed to fill whole buffer")),
            "failed to fill whole buffer");
}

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
  for (const std::string name : {"one.txt", "two words.bin", "empty"}) {
    const auto path = (dir.path() / name).string();
    checksum_test::write_bytes(path, name == "empty" ? "" : name + " body");
    results.push_back(*compute_file_checksum(path, "sha256", std::nullopt));
  }
  const auto manifest = dir.path() / "SHA256SUMS";
  ASSERT_EQ(test::result_text(write_checksum_manifest({manifest.string(), results})), "ok");

  std::string expected;
  for (const auto& r : results) expected += r.hash + "  " + manifest_file_name(r.path) + "\n";
  std::ifstream in(manifest, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);

  const auto check = test::run_process("/bin/sh", {"-c", "cd \"$1\" && sha256sum -c SHA256SUMS", "sh", dir.path().string()}, "");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "one.txt: OK\ntwo words.bin: OK\nempty: OK\n");
}

TEST(FileChecksums, ManifestIsWrittenInPlaceAndFailuresAreReported) {
  test::TempDir dir;
  const auto target = dir.path() / "real.sums";
  checksum_test::write_bytes(target, "old content that is longer\n");
  ::chmod(target.c_str(), 0640);
  const auto link = dir.path() / "link.sums";
  std::filesystem::create_symlink(target, link);

  // Empty results truncate through the link; the link and the mode stay.
  ASSERT_EQ(test::result_text(write_checksum_manifest({link.string(), {}})), "ok");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  struct stat status {};
  ::stat(target.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0640u);

  const records::ChecksumResult line{"/x/UNCHECKED", "md5", "NotHex", 1, std::nullopt};
  ASSERT_EQ(test::result_text(write_checksum_manifest({target.string(), {line}})), "ok");
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "NotHex  UNCHECKED\n");

  EXPECT_EQ(test::result_text(write_checksum_manifest({(dir.path() / "no" / "m.sums").string(), {line}})),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
  EXPECT_EQ(test::result_text(write_checksum_manifest({dir.path().string(), {line}})),
            "Is a directory (os error 21)");
  // A full device: the bytes do not fit, and that is no success.
  EXPECT_EQ(test::result_text(write_checksum_manifest({"/dev/full", {line}})),
            "No space left on device (os error 28)");
}

}  // namespace
}  // namespace tx::portable_metadata
