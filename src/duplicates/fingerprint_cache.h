// The fingerprint cache: "content-fingerprints.sqlite3", one row per file and
// fingerprint method, reused while the file shows no change (same size, same
// modification time in nanoseconds, same sample digest). A second key, the
// file's volume and inode, lets a moved or renamed file keep its row.
//
// The path key is the path's text exactly: on this system "A.jpg" and
// "a.jpg" are two files, and one row for both would be rewritten by every
// scan that met them in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "duplicates/content_digests.h"
#include "duplicates/duplicate_scan_records.h"
#include "duplicates/image_fingerprints.h"
#include "operations/control_table.h"
#include "platform/sqlite_database.h"

namespace tx::duplicates {

inline constexpr std::string_view kFingerprintCacheFileName = "content-fingerprints.sqlite3";
inline constexpr std::string_view kFileChangedText =
    "File changed while validating its fingerprint cache entry";
inline constexpr std::string_view kInvalidHashPayloadText =
    "Cached fingerprint has an invalid hash payload";
inline constexpr std::int64_t kFingerprintMaxAgeSeconds = 15'552'000;  // 180 days
inline constexpr std::int64_t kFingerprintCacheRows = 100'000;

// Where a file lives: the file system's id and the inode, as hexadecimal.
struct FileIdentity {
  std::string volume_id;  // 8 digits
  std::string file_id;    // 16 digits
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileSnapshot {
  std::string path_key;
  std::optional<FileIdentity> identity;
  std::uint64_t file_size = 0;
  std::int64_t modified_ns = 0;  // 0 before 1970
  Sha256 sample_digest{};
  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

struct CacheMiss {
  FileSnapshot snapshot;
};
struct CacheHit {
  FileSnapshot snapshot;
  ImageFingerprint fingerprint;
};
using CacheLookup = std::variant<CacheMiss, CacheHit>;

// One scan's connection to the cache.
class FingerprintCache {
 public:
  explicit FingerprintCache(platform::SqliteConnection connection) : db_(std::move(connection)) {}
  platform::SqliteConnection& connection() { return db_; }

 private:
  platform::SqliteConnection db_;
};

// Creates the folder and the database when missing and runs the schema.
Result<FingerprintCache> open_fingerprint_cache(const std::string& path);

// The identity of an open file: none when it cannot be read.
std::optional<FileIdentity> identity_of_open_file(int fd);
// Opens the file and reads its identity; none when either fails.
std::optional<FileIdentity> read_file_identity(const std::string& path);

// Size, time and sample digest, read so that a change during the reading
// fails with "File changed while validating its fingerprint cache entry".
// `between_readings` runs after the digest (tests change the file there).
Result<FileSnapshot> take_file_snapshot(const std::string& path,
                                        const operations::OperationControl* control,
                                        const std::function<void()>& between_readings = {});

Result<bool> is_snapshot_current(const std::string& path, const FileSnapshot& snapshot,
                                 const operations::OperationControl* control);

Result<CacheLookup> lookup_cached_fingerprint(FingerprintCache& cache, const std::string& path,
                                              const DuplicateScanAlgorithm& algorithm, bool skip,
                                              const operations::OperationControl* control);

// The lookup of a snapshot already taken (a scan takes them on its workers).
Result<CacheLookup> find_cached_fingerprint(FingerprintCache& cache, FileSnapshot snapshot,
                                            const DuplicateScanAlgorithm& algorithm, bool skip);

Result<void> store_fingerprint(FingerprintCache& cache, const FileSnapshot& snapshot,
                               const DuplicateScanAlgorithm& algorithm,
                               const ImageFingerprint& fingerprint);

// Drops rows unused for 180 days, then all but the 100,000 most recently used.
Result<void> prune_fingerprint_cache(FingerprintCache& cache);

}  // namespace tx::duplicates
