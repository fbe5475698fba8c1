// The local file bodies: whole reads with their limit, byte ranges, sizes,
// text decoding and whole-file writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "fs/file_reads.h"
#include "json/json.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;

std::string write_file(const stdfs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string read_back(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A file of `size` bytes that holds no data blocks.
std::string sparse_file(const stdfs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path.string();
}

class FileReads : public ::testing::Test {
 protected:
  stdfs::path at(std::string_view name) const { return dir_.path() / name; }
  test::TempDir dir_;
};

TEST_F(FileReads, WholeFileLimitIsInclusive) {
  const auto exact = sparse_file(at("exact"), static_cast<off_t>(kPreviewLimitBytes));
  const auto over = sparse_file(at("over"), static_cast<off_t>(kPreviewLimitBytes + 1));
  const auto bytes = read_local_file_bytes(exact);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->size(), kPreviewLimitBytes);
  EXPECT_EQ(read_local_file_bytes(over).error().text(), "File too large for preview (>50MB)");
  EXPECT_EQ(read_local_text_file(over).error().text(), "File too large for preview (>50MB)");
  EXPECT_EQ(read_local_file_bytes(over).error().kind(), ErrorKind::TooLarge);
  // Chunks have no limit of their own.
  const auto tail = read_local_file_chunk(over, kPreviewLimitBytes, 10);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 1u);
}

TEST_F(FileReads, WholeFileErrorsNameThePath) {
  const auto missing = at("missing").string();
  EXPECT_EQ(read_local_file_bytes(missing).error().text(), "File does not exist: " + missing);
  EXPECT_EQ(read_local_file_bytes(missing).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(read_local_text_file(dir_.path().string()).error().text(),
            "Path is not a file: " + dir_.path().string());
  // A FIFO is no file, and is never opened (it would block).
  const auto fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_local_file_bytes(fifo.string()).error().text(), "Path is not a file: " + fifo.string());
  // A link is followed.
  write_file(at("target"), "linked");
  stdfs::create_symlink(at("target"), at("link"));
  EXPECT_EQ(text_of(*read_local_file_bytes(at("link").string())), "linked");
}

TEST_F(FileReads, FilesReadToTheirEndNotToTheirReportedSize) {
  // Kernel files report size 0 and still have content.
  const auto status = read_local_text_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_NE(status->find("Umask:"), std::string::npos);
  // A file larger than one growth step.
  const std::string big(200 * 1024, 'z');
  EXPECT_EQ(read_local_file_bytes(write_file(at("big"), big))->size(), big.size());
}

// Runs body in a child process whose writable memory may grow by at most
// `headroom` bytes past what it holds now (RLIMIT_DATA counts the heap and
// anonymous mappings, the sanitizers' included); true when the child ended
// normally and body answered true. A read that grows without bound dies.
bool holds_within_memory(std::uint64_t headroom, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::uint64_t data_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmData:")) data_kib = std::stoull(line.substr(7));
    const rlimit limit{data_kib * 1024 + headroom, data_kib * 1024 + headroom};
    if (data_kib == 0 || ::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FileReads, WholeReadsCountWhatArrivesAgainstTheLimit) {
  // Reports size 0 and reads on for as long as the address space is large.
  EXPECT_TRUE(holds_within_memory(512ull << 20, [] {
    return read_local_file_bytes("/proc/self/pagemap").error().text() == "File too large for preview (>50MB)";
  }));
  // A file that reports a small size and then grows without end.
  struct EndlessFile {
    static ssize_t read(int, void* buffer, std::size_t count) {
      std::memset(buffer, 'e', count);
      return static_cast<ssize_t>(count);
    }
  };
  const auto path = write_file(at("small"), "tiny");
  const FileReadCalls endless{::stat, system_file_read_calls().open, ::fstat, ::lseek, EndlessFile::read};
  EXPECT_EQ(read_local_file_bytes(path, endless).error().text(), "File too large for preview (>50MB)");
  EXPECT_EQ(read_local_text_file(path, endless).error().text(), "File too large for preview (>50MB)");
}

TEST_F(FileReads, AHugeChunkLengthIsCappedAtTheLimit) {
  const auto path = sparse_file(at("sparse"), off_t{6} << 30);
  EXPECT_TRUE(holds_within_memory(512ull << 20, [&] {
    const auto chunk = read_local_file_chunk(path, 0, UINT64_MAX);
    return chunk && chunk->size() == kChunkLimitBytes;
  }));
}

TEST_F(FileReads, TextIsDecodedWithReplacementAndKeepsTheByteOrderMark) {
  const struct {
    std::string_view bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBFmark", "\xEF\xBB\xBFmark"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // cut at the end: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string_view("h\0i\0", 4), std::string_view("h\0i\0", 4)},  // UTF-16 stays bytes
  };
  for (const auto& c : cases) {
    const auto path = write_file(at("t"), c.bytes);
    const auto text = read_local_text_file(path);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(FileReads, ChunkRangesClampToTheFile) {
  std::string fifty(50, 'x');
  for (int i = 0; i < 50; ++i) fifty[i] = static_cast<char>('A' + i % 26);
  const auto path = write_file(at("fifty"), fifty);
  const struct {
    std::uint64_t offset, length;
    std::string expected;
  } cases[] = {
      {10, 100, fifty.substr(10)},
      {0, 5, fifty.substr(0, 5)},
      {3, 0, ""},
      {50, 10, ""},
      {51, 10, ""},
      {UINT64_MAX, UINT64_MAX, ""},
      // A huge length never becomes a huge allocation.
      {49, UINT64_MAX, fifty.substr(49)},
  };
  for (const auto& c : cases) {
    const auto chunk = read_local_file_chunk(path, c.offset, c.length);
    ASSERT_TRUE(chunk) << chunk.error().text();
    EXPECT_EQ(text_of(*chunk), c.expected) << c.offset << "+" << c.length;
  }
}

TEST_F(FileReads, ChunkErrors) {
  const auto missing = at("missing").string();
  EXPECT_EQ(read_local_file_chunk(missing, 0, 1).error().text(), "File does not exist: " + missing);
  EXPECT_EQ(read_local_file_chunk(dir_.path().string(), 0, 1).error().text(),
            "Failed to open file: Is a directory (os error 21)");
  const auto fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_local_file_chunk(fifo.string(), 0, 1).error().text(),
            "Failed to open file: Invalid argument (os error 22)");
}

// The system calls fail as an unreadable disk or a revoked permission would.
struct FailingCalls {
  static inline int open_errno = 0, fstat_errno = 0, seek_errno = 0, read_errno = 0;
  static int open(const char* path, int flags) {
    if (open_errno) return errno = open_errno, -1;
    return system_file_read_calls().open(path, flags);
  }
  static int fstat(int fd, struct stat* info) {
    if (fstat_errno) return errno = fstat_errno, -1;
    return ::fstat(fd, info);
  }
  static off_t lseek(int fd, off_t offset, int whence) {
    if (seek_errno) return errno = seek_errno, -1;
    return ::lseek(fd, offset, whence);
  }
  static ssize_t read(int fd, void* buffer, std::size_t count) {
    if (read_errno) return errno = read_errno, -1;
    return ::read(fd, buffer, count);
  }
  static FileReadCalls table() { return {::stat, open, fstat, lseek, read}; }
};

TEST_F(FileReads, SystemFailuresBecomeTheirTexts) {
  const auto path = write_file(at("f"), "content");
  const auto calls = FailingCalls::table();
  const auto with = [](int& knob, int value, auto body) {
    knob = value;
    auto result = body();
    knob = 0;
    return result;
  };
  EXPECT_EQ(with(FailingCalls::open_errno, EACCES, [&] { return read_local_file_bytes(path, calls); }).error().text(),
            "Failed to read file: Permission denied (os error 13)");
  EXPECT_EQ(with(FailingCalls::read_errno, EIO, [&] { return read_local_text_file(path, calls); }).error().text(),
            "Failed to read file: Input/output error (os error 5)");
  // A read the system refuses as too large is no file past the preview limit.
  EXPECT_EQ(with(FailingCalls::read_errno, EOVERFLOW, [&] { return read_local_file_bytes(path, calls); }).error().text(),
            "Failed to read file: Value too large for defined data type (os error 75)");
  EXPECT_EQ(with(FailingCalls::open_errno, EACCES, [&] { return read_local_file_chunk(path, 0, 3, calls); }).error().text(),
            "Failed to open file: Permission denied (os error 13)");
  EXPECT_EQ(with(FailingCalls::fstat_errno, EIO, [&] { return read_local_file_chunk(path, 0, 3, calls); }).error().text(),
            "Input/output error (os error 5)");
  EXPECT_EQ(with(FailingCalls::seek_errno, EINVAL, [&] { return read_local_file_chunk(path, 1, 3, calls); }).error().text(),
            "Failed to seek: Invalid argument (os error 22)");
  EXPECT_EQ(with(FailingCalls::read_errno, EIO, [&] { return read_local_file_chunk(path, 1, 3, calls); }).error().text(),
            "Failed to read chunk: Input/output error (os error 5)");
}

TEST_F(FileReads, SizeFollowsLinksAndAnswersTheBareSystemText) {
  write_file(at("f"), "12345");
  stdfs::create_symlink(at("f"), at("link"));
  EXPECT_EQ(read_local_file_size(at("link").string()), 5u);
  EXPECT_TRUE(read_local_file_size(dir_.path().string()).has_value());
  EXPECT_EQ(read_local_file_size(at("missing").string()).error().text(),
            "No such file or directory (os error 2)");
}

TEST_F(FileReads, WriteReplacesContentAndKeepsTheMode) {
  const auto path = write_file(at("existing"), "old content that is longer");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Another user's file keeps its owner (only root can try this).
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  }
  const std::uint8_t content[] = {'n', 'e', 'w', 0, 255};
  ASSERT_TRUE(write_local_file(path, content));
  EXPECT_EQ(read_back(path), std::string("new\0\xFF", 5));
  EXPECT_EQ(stdfs::status(path).permissions(), static_cast<stdfs::perms>(0640));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  if (root) {
    EXPECT_EQ(info.st_uid, 4321u);
  }

  ASSERT_TRUE(write_local_file(path, {}));
  EXPECT_EQ(read_back(path), "");
  // Through a link, the linked file gets the content and the link stays.
  stdfs::create_symlink(path, at("link"));
  ASSERT_TRUE(write_local_file(at("link").string(), content));
  EXPECT_TRUE(stdfs::is_symlink(at("link")));
  EXPECT_EQ(read_back(path).size(), 5u);
  // Nothing is left beside the file.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST_F(FileReads, WriteErrors) {
  const std::uint8_t content[] = {1};
  const auto missing_parent = at("missing");
  EXPECT_EQ(write_local_file((missing_parent / "x.bin").string(), content).error().text(),
            "Parent directory does not exist: " + missing_parent.string());
  EXPECT_EQ(write_local_file("x.bin", content).error().text(), "Parent directory does not exist: ");
  EXPECT_EQ(write_local_file("", content).error().text(),
            "Failed to create file: No such file or directory (os error 2)");
  EXPECT_EQ(write_local_file(dir_.path().string(), content).error().text(),
            "Failed to create file: Is a directory (os error 21)");
  // A device or FIFO is not replaced by a plain file.
  const auto fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(write_local_file(fifo.string(), content).error().text(),
            "Failed to create file: Invalid argument (os error 22)");
  EXPECT_TRUE(stdfs::is_fifo(fifo));
  // A parent that is a file cannot hold one.
  const auto file = write_file(at("plain"), "x");
  EXPECT_EQ(write_local_file(file + "/x.bin", content).error().text(),
            "Failed to create file: Not a directory (os error 20)");
}

TEST(ByteArrayJson, WritesEveryValue) {
  EXPECT_EQ(byte_array_json({}), "[]");
  const std::uint8_t bytes[] = {0, 9, 10, 99, 100, 255};
  EXPECT_EQ(byte_array_json(bytes), "[0,9,10,99,100,255]");
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const auto parsed = json::Value::parse(byte_array_json(all));
  ASSERT_EQ(parsed.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(parsed[i], i);
}

}  // namespace
}  // namespace tx::fs
