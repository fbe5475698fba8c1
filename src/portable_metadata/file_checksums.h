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
// when `expected` is given, whether it matches. Blocks while it reads, but
// only a regular file, and only the size it had when opened: a folder fails
// with EISDIR, anything else that is no regular file with "Not a regular
// file", without waiting.
Result<records::ChecksumResult> compute_file_checksum(std::string_view path, std::string_view algorithm,
                                                      std::optional<std::string> expected);

// The interface text of an I/O failure: "{message} (os error {code})" when
// the system reported it, else its own short text.
std::string describe_io_error(const Error& error);

// The name a manifest line gives a checksummed path: its last named
// component, or the whole text when it ends in ".." or names nothing.
std::string manifest_file_name(std::string_view path);

// Writes "{hash}  {name}\n" per result to `destination`, published whole
// (written beside, flushed, renamed over: a link under the name is
// replaced, never followed). A name holding a line feed is written as the
// checksum tools write it: the line starts with "\", and the name has "\"
// as "\\" and the line feed as "\n". A FIFO, device or socket under the
// name is refused with "Not a regular file".
Result<void> write_checksum_manifest(const records::SaveManifestRequest& request);

}  // namespace tx::portable_metadata
