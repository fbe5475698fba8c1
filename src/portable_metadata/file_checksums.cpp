#include "portable_metadata/file_checksums.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "platform/regular_file.h"
#include "platform/lowercase_text.h"
#include "platform/white_space.h"

namespace tx::portable_metadata {
namespace {

enum class ChecksumAlgorithm { Md5, Crc32, Sha256, Sha512 };

ChecksumAlgorithm checksum_algorithm_named(std::string_view lower_name) {
  if (lower_name == "md5") return ChecksumAlgorithm::Md5;
  if (lower_name == "crc32" || lower_name == "crc-32") return ChecksumAlgorithm::Crc32;
  if (lower_name == "sha512" || lower_name == "sha-512") return ChecksumAlgorithm::Sha512;
  return ChecksumAlgorithm::Sha256;
}

void append_lower_hex(std::string& out, const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One of the running checksums, fed block by block.
class RunningChecksum {
 public:
  explicit RunningChecksum(ChecksumAlgorithm algorithm) : algorithm_(algorithm) {
    if (algorithm_ == ChecksumAlgorithm::Crc32) {
      crc_ = ::crc32_z(0, nullptr, 0);
      return;
    }
    const EVP_MD* md = algorithm_ == ChecksumAlgorithm::Md5      ? EVP_md5()
                       : algorithm_ == ChecksumAlgorithm::Sha512 ? EVP_sha512()
                                                                 : EVP_sha256();
    context_.reset(EVP_MD_CTX_new());
    if (!context_ || EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) throw std::bad_alloc();
  }

  void update(const unsigned char* bytes, std::size_t count) {
    if (algorithm_ == ChecksumAlgorithm::Crc32) {
      crc_ = ::crc32_z(crc_, bytes, count);
    } else if (EVP_DigestUpdate(context_.get(), bytes, count) != 1) {
      throw std::bad_alloc();
    }
  }

  std::string finish() {
    std::string hex;
    if (algorithm_ == ChecksumAlgorithm::Crc32) {
      const std::array<unsigned char, 4> big_endian{
          static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
          static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
      append_lower_hex(hex, big_endian.data(), big_endian.size());
      return hex;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) throw std::bad_alloc();
    append_lower_hex(hex, digest.data(), length);
    return hex;
  }

 private:
  ChecksumAlgorithm algorithm_;
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context_;
  unsigned long crc_ = 0;
};

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<records::ChecksumResult> compute_file_checksum(std::string_view path, std::string_view algorithm,
                                                      std::optional<std::string> expected) {
  records::ChecksumResult result;
  result.path = std::string(path);
  result.algorithm = platform::lowercase_text(algorithm);
  const ChecksumAlgorithm chosen = checksum_algorithm_named(result.algorithm);

  // Read-only and without a lock, so others may keep writing, renaming or
  // deleting the file while it is read. Only a regular file is read, and
  // only as far as it reached when it was opened: a FIFO would hold a worker
  // waiting for a writer, and /dev/zero would never end.
  auto opened = platform::open_regular_file_for_reading(result.path, platform::FinalLink::Follow);
  if (!opened) return fail(std::move(opened.error()));
  const int fd = opened->handle.get();
  result.size = static_cast<std::uint64_t>(opened->info.st_size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  RunningChecksum checksum(chosen);
  std::vector<unsigned char> buffer(kChecksumBlockSize);
  for (std::uint64_t left = result.size; left > 0;) {
    const ssize_t count = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, result.path);
    }
    if (count == 0) break;  // it shrank meanwhile
    checksum.update(buffer.data(), static_cast<std::size_t>(count));
    left -= static_cast<std::uint64_t>(count);
  }
  result.hash = checksum.finish();

  if (expected) result.verified = ascii_equal_ignoring_case(platform::trim_white_space(*expected), result.hash);
  return result;
}

std::string describe_io_error(const Error& error) { return error.text(); }

std::string manifest_file_name(std::string_view path) {
  // The last component that is neither empty nor "."; ".." names no file.
  std::string_view last;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") last = component;
    begin = end + 1;
  }
  if (last.empty() || last == "..") return std::string(path);
  return std::string(last);
}

namespace {

std::string manifest_line(std::string_view hash, std::string_view name) {
  // A line break in a name would end the line early and let the rest of the
  // name pass for another line. The checksum tools mark such a line with a
  // leading backslash and escape the name; they read it back the same way.
  const bool escaped = name.find('\n') != std::string_view::npos;
  std::string line;
  if (escaped) line += '\\';
  line += hash;
  line += "  ";
  for (const char c : name) {
    if (escaped && c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

}  // namespace

Result<void> write_checksum_manifest(const records::SaveManifestRequest& request) {
  std::string text;
  for (const auto& result : request.results) text += manifest_line(result.hash, manifest_file_name(result.path));
  const std::filesystem::path destination(request.destination);
  if (platform::holds_nul(request.destination)) return fail_errno(EINVAL, request.destination);

  // Published as a whole, so a failed write leaves the old manifest whole and
  // a link under the name is replaced rather than its target overwritten.
  // A FIFO, a device or a socket under the name is refused: a manifest is
  // no way to replace one. A manifest being replaced keeps its mode and,
  // where the rights allow, its owner; a new one gets what any new file gets.
  struct stat present {};
  const bool named = ::lstat(destination.c_str(), &present) == 0;
  if (named && platform::is_special_file(present) && !S_ISLNK(present.st_mode))
    return fail(platform::not_a_regular_file(destination));
  const bool replaces_file = named && S_ISREG(present.st_mode);
  platform::remove_stale_temporaries(destination);
  auto file = TX_TRY(platform::PendingFile::create(destination, 0666));
  if (replaces_file) {
    TX_TRY(file.set_mode(present.st_mode & 07777));
    if (present.st_uid != ::geteuid() || present.st_gid != ::getegid())
      (void)::fchown(file.fd(), present.st_uid, present.st_gid);
  }
  TX_TRY(file.write(text));
  TX_TRY(file.flush());
  return file.publish();
}

}  // namespace tx::portable_metadata
