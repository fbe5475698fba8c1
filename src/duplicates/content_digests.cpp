/*
 * Computes the SHA-256 digests by which a duplicate scan compares files: a cheap one over samples,
 * a full one over a whole file, and full ones for a group of files believed alike. The group
 * version hashes one file and merely compares the others with it, splitting off a digest of its
 * own for each file that differs. The loops poll the control between blocks or files, and a
 * cancellation fails the whole call. In the group functions other errors become the result of the
 * member they struck, and the rest go on. exact_content_strategy bundles these functions for
 * callers that work through a FingerprintStrategy.
 */
#include "duplicates/content_digests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "duplicates/analysis_control.h"
#include "duplicates/fingerprint_algorithms.h"

namespace tx::duplicates {
namespace {

struct EvpContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Wraps one OpenSSL digest context. A failing OpenSSL call is thrown as std::bad_alloc, so it does
// not appear among the file errors that the functions below return. After finish() the object
// takes no more bytes.
class Sha256Digest {
 public:
  Sha256Digest() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::bad_alloc();
  }
  void update(const void* bytes, std::size_t count) {
    if (count != 0 && EVP_DigestUpdate(context_.get(), bytes, count) != 1) throw std::bad_alloc();
  }
  // Feeds the number as eight bytes, lowest first, whatever the machine's own order: 0x0102 goes
  // in as 02 01 and six zeros.
  void update_u64(std::uint64_t value) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    update(bytes.data(), bytes.size());
  }
  // A second digest that goes on from the bytes this one has seen so far.
  Sha256Digest copy() const {
    Sha256Digest out;
    if (EVP_MD_CTX_copy_ex(out.context_.get(), context_.get()) != 1) throw std::bad_alloc();
    return out;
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

// The path may be empty: read_exactly_at knows only a descriptor, and compute_sample_digest adds
// the path later.
Error short_read(const std::string& path) {
  return Error::with_text(ErrorKind::Io, "The file ended before the expected size")
      .with_path(path);
}

// Reads exactly `length` bytes at `offset`.
Result<void> read_exactly_at(int fd, std::uint8_t* out, std::uint64_t length, std::uint64_t offset) {
  std::uint64_t got = 0;
  while (got < length) {
    // pread may return less than asked, so each turn asks for the rest: after 60 of 100 bytes it
    // wants 40 at offset + 60. The descriptor's own position does not move.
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
  // Compares against the room left above a, since a + b itself could wrap round before it was
  // tested.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// Reads until `length` bytes or the end of the file, whichever comes first.
Result<std::size_t> read_up_to(int fd, std::uint8_t* out, std::size_t length) {
  // A result below length means the end of the file, never just a short read. read_side_by_side
  // relies on this, as it takes a differing count for a differing file.
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::read(fd, out + got, length - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// At most this many files of a group are open and read side by side; a
// larger group is taken in turns, each with its own first file.
constexpr std::size_t kFilesReadSideBySide = 16;

struct AlikeMember {
  std::size_t index = 0;  // in the group
  platform::FileHandle file;
  std::uint64_t total = 0;  // the size at opening, the progress's total
  std::uint64_t done = 0;
};

// The state shared by one compute_alike_full_sha256 call. It holds references, so the caller's
// paths, progress and digests must outlive it, and digests must already have a slot for each path.
struct AlikeReading {
  const std::vector<std::string>& paths;
  const MemberDigestProgress& progress;
  const operations::OperationControl* control;
  MemberDigests& digests;
  std::unique_ptr<std::uint8_t[]> first_block = std::make_unique_for_overwrite<std::uint8_t[]>(kFullDigestBlock);
  // Shared by the comparison and finish_alone, so a block read here has to enter a digest before
  // finish_alone overwrites it.
  std::unique_ptr<std::uint8_t[]> other_block = std::make_unique_for_overwrite<std::uint8_t[]>(kFullDigestBlock);

  void advance(AlikeMember& member, std::uint64_t count) {
    member.done = saturating_add_bytes(member.done, count);
    // The file may grow after its size was taken, so the reported count is capped at the total.
    if (progress) progress(member.index, std::min(member.done, member.total), member.total);
  }

  // A member that parted from the first: `digest` has seen what they shared
  // and the member's bytes of the block where they parted; the rest of the
  // file is hashed on its own. Only a cancellation fails the call.
  Result<void> finish_alone(Sha256Digest digest, AlikeMember& member) {
    const std::string& path = paths[member.index];
    for (;;) {
      TX_TRY(poll_analysis_control(control));
      // Goes on from the descriptor's current position, which stands just after the last byte the
      // digest has seen.
      const ssize_t n = ::read(member.file.get(), other_block.get(), kFullDigestBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The error becomes this member's result and the call still succeeds, so the other members
        // are read on.
        digests[member.index] = fail_errno(errno, path);
        return {};
      }
      if (n == 0) break;
      digest.update(other_block.get(), static_cast<std::size_t>(n));
      advance(member, static_cast<std::uint64_t>(n));
    }
    digests[member.index] = to_hex(digest.finish());
    return {};
  }

  // The first member is hashed; each other one is compared with it block by
  // block before the block enters the digest, so one that parts takes a
  // copy of the digest over exactly the bytes they shared.
  Result<void> read_side_by_side(std::vector<AlikeMember>& members) {
    // Empty when none of the files in this turn could be opened.
    if (members.empty()) return {};
    AlikeMember& first = members.front();
    std::vector<AlikeMember*> alike;
    // These pointers lead into members, which must not grow or shrink until the reading ends.
    for (std::size_t i = 1; i < members.size(); ++i) alike.push_back(&members[i]);
    Sha256Digest digest;
    for (;;) {
      TX_TRY(poll_analysis_control(control));
      const ssize_t n = ::read(first.file.get(), first_block.get(), kFullDigestBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        digests[first.index] = fail_errno(errno, paths[first.index]);
        // The others have read nothing in this round, so their positions match the digest. Each
        // goes on alone from a copy, and the first's error does not spread to them.
        for (AlikeMember* other : alike) TX_TRY(finish_alone(digest.copy(), *other));
        return {};
      }
      // The first's read may be shorter than a block before its end; the others are then asked for
      // just as many bytes, which keeps all positions level.
      const auto count = static_cast<std::size_t>(n);
      std::vector<AlikeMember*> still_alike;
      for (AlikeMember* other : alike) {
        // At the first's end one byte more tells whether the other ends too.
        auto got = read_up_to(other->file.get(), other_block.get(), std::max<std::size_t>(count, 1));
        if (!got) {
          digests[other->index] = fail(std::move(got).error().with_path(paths[other->index]));
          continue;
        }
        // Suppose the first has 10 bytes and another 12 that begin the same. Round one compares 10
        // and 10 and keeps it. In round two count is 0, one byte is asked for and got, so the
        // files part: the copied digest holds 10 bytes, takes that one, and finish_alone reads the
        // last.
        if (*got == count && (count == 0 || std::memcmp(other_block.get(), first_block.get(), count) == 0)) {
          if (count != 0) advance(*other, count);
          still_alike.push_back(other);
          continue;
        }
        // Copied before this round's block enters the shared digest below; a later copy would hold
        // the first file's bytes where the two differ.
        Sha256Digest own = digest.copy();
        own.update(other_block.get(), *got);
        advance(*other, *got);
        TX_TRY(finish_alone(std::move(own), *other));
      }
      alike = std::move(still_alike);
      if (count == 0) break;
      // Added only after every other member has been compared with this block.
      digest.update(first_block.get(), count);
      advance(first, count);
    }
    const std::string hex = to_hex(digest.finish());
    // Whoever is left matched every block and ended with the first, so its digest holds for them
    // without hashing their bytes.
    for (AlikeMember* other : alike) digests[other->index] = hex;
    digests[first.index] = hex;
    return {};
  }
};

// The lookup's result is dereferenced at once, so an algorithm must be registered under this id.
DuplicateScanAlgorithm exact_descriptor() { return *find_fingerprint_algorithm("sha256-staged"); }

}  // namespace

// A file of up to three sample lengths gets one span at its start, shorter if the file is; an
// empty file gets a span of length 0. A larger one gets its start, middle and end: for a size of
// 10 sample lengths the spans begin at 0, 4.5 and 9 lengths. Above the limit the three cannot
// overlap.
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
  // c_str() would end at the embedded null, and open would then take a different, shorter path.
  if (path.find('\0') != std::string::npos) return fail_errno(EINVAL, path);
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // from waiting on a FIFO that has no writer.
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fail_errno(errno, path);
  struct stat info {};
  // Asks the open descriptor, not the path, so the type checked is that of the file that will be
  // read.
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
  // The size, and below it each span's offset, enter the digest, so files of different sizes get
  // different input even where their samples agree.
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
    // Errors from reading carry no path yet. A cancellation concerns the whole scan and is left
    // without one.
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
  // Reports the total before the first block; an empty file gets no other report.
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
    // Reading runs to the end of the file and not to total, which serves the progress alone.
    if (n == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(n));
    done = saturating_add_bytes(done, static_cast<std::uint64_t>(n));
    if (progress) progress(std::min(done, total), total);
  }
  return to_hex(digest.finish());
}

// Slot i of the result belongs to paths[i], also where a file could not be opened. Each member
// gets the plain SHA-256 of its contents, so equal files match even when they were read in
// different turns.
Result<MemberDigests> compute_alike_full_sha256(const std::vector<std::string>& paths,
                                               const MemberDigestProgress& progress,
                                               const operations::OperationControl* control) {
  MemberDigests digests(paths.size());
  AlikeReading reading{paths, progress, control, digests};
  std::size_t next = 0;
  while (next < paths.size()) {
    std::vector<AlikeMember> members;
    // Files that fail to open take no place in a turn. With 40 files that all open, the turns hold
    // 16, 16 and 8, and each turn's handles close before the next begins.
    while (next < paths.size() && members.size() < kFilesReadSideBySide) {
      const std::size_t index = next++;
      TX_TRY(poll_analysis_control(control));
      auto file = open_regular_file(paths[index]);
      if (!file) {
        digests[index] = fail(std::move(file).error());
        continue;
      }
      struct stat info {};
      if (::fstat(file->get(), &info) != 0) {
        digests[index] = fail_errno(errno, paths[index]);
        continue;
      }
      ::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      const auto total = static_cast<std::uint64_t>(info.st_size);
      if (progress) progress(index, 0, total);
      members.push_back(AlikeMember{.index = index, .file = std::move(*file), .total = total});
    }
    TX_TRY(reading.read_side_by_side(members));
  }
  return digests;
}

Result<MemberDigests> full_digests_of_group(const FingerprintStrategy& strategy,
                                            const std::vector<std::string>& paths,
                                            const MemberDigestProgress& progress,
                                            const operations::OperationControl* control) {
  // A strategy with a group function does the work itself; without one, each file is hashed in
  // turn.
  if (strategy.alike_full_digests) return strategy.alike_full_digests(paths, progress, control);
  MemberDigests digests;
  digests.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    TX_TRY(poll_analysis_control(control));
    const DigestProgress on_block = [&](std::uint64_t done, std::uint64_t total) {
      if (progress) progress(i, done, total);
    };
    auto digest = strategy.full_digest(paths[i], on_block, control);
    // Only a cancellation ends the group. Another error is pushed as this member's result, which
    // also keeps the results in step with paths.
    if (!digest && is_analysis_cancelled(digest.error())) return fail(std::move(digest).error());
    digests.push_back(std::move(digest));
  }
  return digests;
}

const FingerprintStrategy& exact_content_strategy() {
  // Static, so the returned reference stays valid for the life of the program.
  static constexpr FingerprintStrategy kStrategy{&exact_descriptor, &compute_sample_digest,
                                                 &compute_full_sha256, &compute_alike_full_sha256};
  return kStrategy;
}

}  // namespace tx::duplicates
