// File checksums: the digest of one file, its comparison with a value the
// user typed, and the manifest file that `sha256sum -c` and its siblings read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/checksum_records.h"

namespace tx::portable_metadata {

// The bytes one read asks for; one buffer of this size serves a whole file.
inline constexpr std::size_t kChecksumBlockSize = 128 * 1024;

// The checksum of the file at `path` by the algorithm `algorithm` names
// ("md5", "crc32"/"crc-32", "sha512"/"sha-512"; any other name, the empty
// one included, is SHA-256). The result carries the name lower-cased and,
// when `expected` is given, whether it matches. Blocks while it reads.
Result<records::ChecksumResult> compute_file_checksum(std::string_view path, std::string_view algorithm,
                                                      std::optional<std::string> expected);

// The interface text of an I/O failure: "{message} (os error {code})" when
// the system reported it, else its own short text.
std::string describe_io_error(const Error& error);

// The name a manifest line gives a checksummed path: its last named
// component, or the whole text when it ends in ".." or names nothing.
std::string manifest_file_name(std::string_view path);

// Writes "{hash}  {name}\n" per result into `destination` in place: the
// file is created or truncated (a link is followed), never replaced.
Result<void> write_checksum_manifest(const records::SaveManifestRequest& request);

}  // namespace tx::portable_metadata
