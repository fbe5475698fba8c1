// The evidence an overwriting publication leaves until its swap is complete:
// the receipt in "archive-publications" of the configuration folder and the
// ".tx-original-{id}" backup beside the destination, and the checks that
// decide whether that backup may be put back.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace tx::archive {

inline constexpr std::string_view kPublicationsFolder = "archive-publications";
inline constexpr std::string_view kBackupPrefix = ".tx-original-";
inline constexpr std::uintmax_t kMaxReceiptBytes = 65536;
inline constexpr std::string_view kCannotRestoreOriginal = "Archive original cannot be safely restored";

// Stored as one compact object in this key order.
struct Receipt {
  std::uint32_t version = 1;
  std::string destination;
  std::string backup;
  std::string original_sha256;
};

// A receipt file that passed every check, with where it lies.
struct ReceiptRecord {
  std::filesystem::path file;
  Receipt receipt;
};

std::filesystem::path publications_folder(const std::filesystem::path& config_dir);

// 32 ASCII hexadecimal digits, either case.
bool is_publication_id(std::string_view text);

// A file's digest with the identity it had while it was read. A
// publication that finds its destination still this file, unchanged since
// (same device, inode, size, modification and change times; the change time
// cannot be set back by anyone), takes the digest instead of reading the
// whole archive again at the moment of the swap.
struct IdentifiedDigest {
  using Identity = std::array<std::int64_t, 5>;  // device, inode, size, modified and changed (ns)
  static Identity identity_of(const struct ::stat& info);

  Identity identity{};
  std::string sha256;
  bool describes(const struct ::stat& now) const { return identity == identity_of(now); }
};
// The digest of `file`; fails when the file changed while it was read, or
// as soon as `stop` is set.
Result<IdentifiedDigest> identified_sha256(const std::filesystem::path& file, const std::atomic<bool>* stop = nullptr);

// SHA-256 of the whole file as 64 lower-case hexadecimal digits, or the
// system's error.
Result<std::string> sha256_file_hex(const std::filesystem::path& file);

// One read of up to the buffer's size, retried after interruptions; 0 at
// the end of the file.
Result<std::size_t> read_chunk(int fd, std::span<char> buffer, const std::filesystem::path& file);

// The folder with every link and "." or ".." resolved ("." for an empty path).
Result<std::filesystem::path> canonical_folder(const std::filesystem::path& folder);

// Checks of one receipt file before anything trusts it: its name, that it is a
// small regular file (not followed through a link), its JSON, and that the
// backup it names is the one this id would have made beside the destination.
Result<ReceiptRecord> load_publication_receipt(const std::filesystem::path& file);

// The backup may go back only when the destination's folder is still the one
// written down, nothing is at the destination, and the backup is a regular
// file (not followed through a link) whose digest is the recorded one.
bool can_restore_original(const Receipt& receipt);

// Checks again, then moves the backup back without replacing anything.
Result<void> restore_original_archive(const Receipt& receipt);

}  // namespace tx::archive

template <>
struct tx::json::RecordTraits<tx::archive::Receipt> {
  using R = tx::archive::Receipt;
  static constexpr std::string_view name = "Receipt";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("version", &R::version),
      required<PathCodec>("destination", &R::destination),
      required<PathCodec>("backup", &R::backup),
      required("original_sha256", &R::original_sha256),
  };
};
