// The two digests of the exact scan: a sample digest over at most three
// 64 KiB pieces, cheap enough for every candidate, and the SHA-256 of the
// whole file for candidates whose samples agree. The sample digest is also
// the content check of the fingerprint cache.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "duplicates/duplicate_scan_records.h"
#include "operations/control_table.h"
#include "platform/file_handle.h"

namespace tx::duplicates {

inline constexpr std::uint64_t kSampleLength = 65'536;
inline constexpr std::size_t kFullDigestBlock = 1'048'576;

struct SampleSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const SampleSpan&, const SampleSpan&) = default;
};

// One piece for up to three samples' worth of bytes, else the start, the
// middle and the end.
struct SampleLayout {
  std::array<SampleSpan, 3> spans{};
  std::size_t count = 0;
  std::span<const SampleSpan> view() const { return {spans.data(), count}; }
};
SampleLayout sample_layout(std::uint64_t size);

using Sha256 = std::array<std::uint8_t, 32>;
std::string to_hex(std::span<const std::uint8_t> bytes);
// The SHA-256 of the bytes in hexadecimal.
std::string sha256_hex_of(std::string_view bytes);

// Opens a file for reading without following a final link and without
// waiting on a pipe or a device; anything but a regular file is refused.
Result<platform::FileHandle> open_regular_file(const std::string& path);

// The sample digest over an open file whose size the caller knows: the
// size and each sample's offset as 8 bytes least significant first, each
// followed by the sample. The control is checked before every sample.
Result<Sha256> sample_digest_of(int fd, std::uint64_t size,
                                const operations::OperationControl* control);

// The sample digest of the file at `path` in hexadecimal.
Result<std::string> compute_sample_digest(const std::string& path, std::uint64_t size,
                                          const operations::OperationControl* control);

// Receives (bytes done, total) before the first block and after each one.
using DigestProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The SHA-256 of the whole file in hexadecimal, read in 1 MiB blocks with
// the control checked before each. A file that grows while it is read is
// hashed to its end; the progress never passes the size it had at opening.
Result<std::string> compute_full_sha256(const std::string& path, const DigestProgress& progress,
                                        const operations::OperationControl* control);

// Receives (member, bytes of that member done, its total) as the members
// of one group are read.
using MemberDigestProgress = std::function<void(std::size_t member, std::uint64_t done, std::uint64_t total)>;
// Each member's full digest, or its own failure; the whole call fails only
// when the control cancels it.
using MemberDigests = std::vector<Result<std::string>>;

// The full digests of files whose samples agreed, each what
// `compute_full_sha256` gives it. Equal files are the rule here, so only
// the first of a few files read side by side is hashed: every other is
// compared with it block by block and takes its digest when every byte and
// the end agree. One that parts from it goes on from the digest of the
// bytes they shared, so every file is read once and none is hashed twice.
Result<MemberDigests> compute_alike_full_sha256(const std::vector<std::string>& paths,
                                               const MemberDigestProgress& progress,
                                               const operations::OperationControl* control);

// The exact strategy as a table of operations, so a scan can be given
// another (a test's, counting or failing opens).
struct FingerprintStrategy {
  DuplicateScanAlgorithm (*descriptor)();
  Result<std::string> (*sample_digest)(const std::string& path, std::uint64_t size,
                                       const operations::OperationControl* control);
  Result<std::string> (*full_digest)(const std::string& path, const DigestProgress& progress,
                                     const operations::OperationControl* control);
  // The full digests of one sample group at once; when absent, `full_digest`
  // is asked for each member in turn.
  Result<MemberDigests> (*alike_full_digests)(const std::vector<std::string>& paths,
                                              const MemberDigestProgress& progress,
                                              const operations::OperationControl* control) = nullptr;
};

// The group's digests from the strategy: at once where it can, else one
// member after the other.
Result<MemberDigests> full_digests_of_group(const FingerprintStrategy& strategy,
                                            const std::vector<std::string>& paths,
                                            const MemberDigestProgress& progress,
                                            const operations::OperationControl* control);

const FingerprintStrategy& exact_content_strategy();

}  // namespace tx::duplicates
