#include "duplicates/content_digests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <new>

#include "duplicates/analysis_control.h"
#include "duplicates/fingerprint_algorithms.h"

namespace tx::duplicates {
namespace {

struct EvpContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256Digest {
 public:
  Sha256Digest() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::bad_alloc();
  }
  void update(const void* bytes, std::size_t count) {
    if (count != 0 && EVP_DigestUpdate(context_.get(), bytes, count) != 1) throw std::bad_alloc();
  }
  void update_u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(bytes.data(), bytes.size());
  }
  Sha256 finish() {
    Sha256 out{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), out.data(), &length) != 1) throw std::bad_alloc();
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, EvpContextDeleter> context_;
};

Error short_read(const std::string& path) {
  return Error::with_text(ErrorKind::Io, "The file ended before the expected size")
      .with_path(path);
}

// Reads exactly `length` bytes at `offset`.
Result<void> read_exactly_at(int fd, std::uint8_t* out, std::uint64_t length, std::uint64_t offset) {
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return fail(short_read({}));
    got += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::uint64_t saturating_add_bytes(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

DuplicateScanAlgorithm exact_descriptor() { return *find_fingerprint_algorithm("sha256-staged"); }

}  // namespace

SampleLayout sample_layout(std::uint64_t size) {
  SampleLayout layout;
  if (size <= 3 * kSampleLength) {
    layout.spans[0] = {0, std::min(size, kSampleLength)};
    layout.count = 1;
    return layout;
  }
  layout.spans = {SampleSpan{0, kSampleLength}, SampleSpan{size / 2 - kSampleLength / 2, kSampleLength},
                  SampleSpan{size - kSampleLength, kSampleLength}};
  layout.count = 3;
  return layout;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::string sha256_hex_of(std::string_view bytes) {
  Sha256Digest digest;
  digest.update(bytes.data(), bytes.size());
  return to_hex(digest.finish());
}

Result<platform::FileHandle> open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail_errno(EINVAL, path);
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fail_errno(errno, path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno(errno, path);
  if (!S_ISREG(info.st_mode)) {
    return fail(Error::with_text(ErrorKind::Invalid, "Not a regular file").with_path(path));
  }
  return file;
}

Result<Sha256> sample_digest_of(int fd, std::uint64_t size,
                                const operations::OperationControl* control) {
  const SampleLayout layout = sample_layout(size);
  std::array<std::uint8_t, kSampleLength> buffer;
  Sha256Digest digest;
  digest.update_u64(size);
  for (const SampleSpan& span : layout.view()) {
    TX_TRY(poll_analysis_control(control));
    TX_TRY(read_exactly_at(fd, buffer.data(), span.length, span.offset));
    digest.update_u64(span.offset);
    digest.update(buffer.data(), span.length);
  }
  return digest.finish();
}

Result<std::string> compute_sample_digest(const std::string& path, std::uint64_t size,
                                          const operations::OperationControl* control) {
  TX_TRY(poll_analysis_control(control));
  const platform::FileHandle file = TX_TRY(open_regular_file(path));
  auto digest = sample_digest_of(file.get(), size, control);
  if (!digest) {
    Error error = std::move(digest).error();
    if (error.path().empty() && !is_analysis_cancelled(error)) error = std::move(error).with_path(path);
    return fail(std::move(error));
  }
  return to_hex(*digest);
}

Result<std::string> compute_full_sha256(const std::string& path, const DigestProgress& progress,
                                        const operations::OperationControl* control) {
  const platform::FileHandle file = TX_TRY(open_regular_file(path));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno(errno, path);
  const auto total = static_cast<std::uint64_t>(info.st_size);
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  if (progress) progress(0, total);

  // On the heap rather than the stack; after the first file the allocator
  // hands the same block back without asking the kernel again.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kFullDigestBlock);
  Sha256Digest digest;
  std::uint64_t done = 0;
  for (;;) {
    TX_TRY(poll_analysis_control(control));
    const ssize_t n = ::read(file.get(), buffer.get(), kFullDigestBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno, path);
    }
    if (n == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(n));
    done = saturating_add_bytes(done, static_cast<std::uint64_t>(n));
    if (progress) progress(std::min(done, total), total);
  }
  return to_hex(digest.finish());
}

const FingerprintStrategy& exact_content_strategy() {
  static constexpr FingerprintStrategy kStrategy{&exact_descriptor, &compute_sample_digest,
                                                 &compute_full_sha256};
  return kStrategy;
}

}  // namespace tx::duplicates
