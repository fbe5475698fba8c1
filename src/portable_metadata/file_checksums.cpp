#include "portable_metadata/file_checksums.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/file_handle.h"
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
  // deleting the file while it is read. A folder opens too; its first read
  // is what fails. Non-blocking, which a regular file ignores, so a named
  // pipe never holds a worker waiting for a writer or for data.
  platform::FileHandle file(::open(result.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return fail_errno(errno, result.path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail_errno(errno, result.path);
  result.size = static_cast<std::uint64_t>(status.st_size);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  RunningChecksum checksum(chosen);
  std::vector<unsigned char> buffer(kChecksumBlockSize);
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, result.path);
    }
    if (count == 0) break;
    checksum.update(buffer.data(), static_cast<std::size_t>(count));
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

Result<void> write_checksum_manifest(const records::SaveManifestRequest& request) {
  std::string text;
  for (const auto& result : request.results) {
    text += result.hash;
    text += "  ";
    text += manifest_file_name(result.path);
    text += '\n';
  }
  // In place, under the umask: the user named this file (maybe a link to
  // one elsewhere), so its identity and mode stay as they are.
  platform::FileHandle file(
      ::open(request.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!file.valid()) return fail_errno(errno, request.destination);
  TX_TRY(platform::write_all(file.get(), text));
  return file.close();
}

}  // namespace tx::portable_metadata
