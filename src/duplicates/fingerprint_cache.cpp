/*
 * Keeps image fingerprints in an SQLite table and decides whether a stored one still fits its
 * file. A snapshot of the file is taken first and compared with the stored row; a hit returns the
 * fingerprint, and a miss hands the snapshot back so that it can be stored with a newly computed
 * one. Rows are found by volume and inode when these are known, and by path otherwise. Each hit or
 * store renews the row's last_used time, which pruning goes by.
 */
#include "duplicates/fingerprint_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "duplicates/analysis_control.h"

namespace tx::duplicates {
namespace {

// Runs at each opening, so the table and the index are created only when absent. The method's
// version is part of the primary key: after it is raised, the old rows no longer match a lookup
// and remain until pruning removes them.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;\n"
    "    PRAGMA synchronous=NORMAL;\n"
    "    PRAGMA temp_store=MEMORY;\n"
    "    CREATE TABLE IF NOT EXISTS fingerprints (\n"
    "    path_key TEXT NOT NULL,\n"
    "    algorithm_id TEXT NOT NULL,\n"
    "    algorithm_version INTEGER NOT NULL,\n"
    "    file_size INTEGER NOT NULL,\n"
    "    modified_ns INTEGER NOT NULL,\n"
    "    volume_id TEXT,\n"
    "    file_id TEXT,\n"
    "    sample_digest BLOB NOT NULL,\n"
    "    hashes BLOB NOT NULL,\n"
    "    aspect_ratio REAL NOT NULL,\n"
    "    last_used INTEGER NOT NULL,\n"
    "    PRIMARY KEY (path_key, algorithm_id, algorithm_version)\n"
    "    );\n"
    "    CREATE INDEX IF NOT EXISTS fingerprints_identity\n"
    "    ON fingerprints (algorithm_id, algorithm_version, volume_id, file_id);\n"
    "    PRAGMA user_version=1;";

// If several rows carry the same identity, the one stored under the asked path comes first;
// otherwise a row under another path will do, which is how a renamed file is found.
constexpr std::string_view kLookupByIdentity =
    "SELECT file_size, modified_ns, sample_digest, hashes, aspect_ratio, path_key\n"
    "FROM fingerprints\n"
    "WHERE algorithm_id = ?1 AND algorithm_version = ?2\n"
    "AND volume_id = ?3 AND file_id = ?4\n"
    "ORDER BY CASE WHEN path_key = ?5 THEN 0 ELSE 1 END\n"
    "LIMIT 1";

constexpr std::string_view kLookupByPath =
    "SELECT file_size, modified_ns, sample_digest, hashes, aspect_ratio, path_key\n"
    "FROM fingerprints\n"
    "WHERE path_key = ?1 AND algorithm_id = ?2 AND algorithm_version = ?3";

constexpr std::string_view kTouch =
    "UPDATE fingerprints SET last_used = ?1\n"
    "WHERE path_key = ?2 AND algorithm_id = ?3 AND algorithm_version = ?4";

// Spares the row of the current path, which the upsert then overwrites in place.
constexpr std::string_view kDeleteMoved =
    "DELETE FROM fingerprints\n"
    "WHERE algorithm_id = ?1 AND algorithm_version = ?2\n"
    "AND volume_id = ?3 AND file_id = ?4 AND path_key <> ?5";

constexpr std::string_view kUpsert =
    "INSERT INTO fingerprints (\n"
    "path_key, algorithm_id, algorithm_version, file_size, modified_ns,\n"
    "volume_id, file_id, sample_digest, hashes, aspect_ratio, last_used\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
    "ON CONFLICT(path_key, algorithm_id, algorithm_version) DO UPDATE SET\n"
    "file_size=excluded.file_size,\n"
    "modified_ns=excluded.modified_ns,\n"
    "volume_id=excluded.volume_id,\n"
    "file_id=excluded.file_id,\n"
    "sample_digest=excluded.sample_digest,\n"
    "hashes=excluded.hashes,\n"
    "aspect_ratio=excluded.aspect_ratio,\n"
    "last_used=excluded.last_used";

constexpr std::string_view kPruneOld = "DELETE FROM fingerprints WHERE last_used < ?1";
// LIMIT -1 sets no upper bound, so the inner query yields the rows after the ?1 most recently
// used. With 100,003 rows and ?1 = 100,000, the three least recently used are deleted.
constexpr std::string_view kPruneExcess =
    "DELETE FROM fingerprints WHERE rowid IN (\n"
    "SELECT rowid FROM fingerprints ORDER BY last_used DESC\n"
    "LIMIT -1 OFFSET ?1\n"
    ")";

constexpr int kBusyTimeoutMs = 2000;

std::int64_t now_seconds() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// Times before 1970 become 0. From 9,223,372,036 seconds on, the result is the largest value,
// because the multiplication could overflow; below that, 2 s and 5 ns give 2,000,000,005.
std::int64_t unix_ns(const struct statx_timestamp& time) {
  if (time.tv_sec < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (time.tv_sec >= kMax / 1'000'000'000) return kMax;
  return time.tv_sec * 1'000'000'000 + time.tv_nsec;
}

struct SizeAndTime {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const SizeAndTime&, const SizeAndTime&) = default;
};

Result<SizeAndTime> read_size_and_time(const std::string& path) {
  struct statx info {};
  // A symbolic link is not followed here: the size and time are those of the link itself.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_MTIME, &info) != 0)
    return fail_errno(errno, path);
  return SizeAndTime{info.stx_size, unix_ns(info.stx_mtime)};
}

// The buffer holds 16 digits and the terminator, all that a 64-bit value needs, so `digits` must
// not exceed 16. Shorter values are padded with zeros: 0xab with 8 digits gives "000000ab".
std::string hex_of(std::uint64_t value, int digits) {
  char text[17];
  std::snprintf(text, sizeof(text), "%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// Writes the lowest byte of each hash first, whatever the machine's byte order: 0x0102 is stored
// as 02 01 and six zeros. find_cached_fingerprint() reads the bytes back in the same order, so the
// two must change together.
std::array<std::uint8_t, 64> encode_hashes(const std::array<std::uint64_t, 8>& hashes) {
  std::array<std::uint8_t, 64> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<std::uint8_t>(hashes[i] >> (8 * b));
  }
  return bytes;
}

}  // namespace

Result<FingerprintCache> open_fingerprint_cache(const std::string& path) {
  std::error_code error;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // SQLite creates a missing database file but not its folder, so the folder comes first. A bare
  // file name has no parent and needs none.
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, error);
    if (error) return fail_errno(error.value(), parent.string());
  }
  platform::SqliteConnection connection = TX_TRY(
      platform::SqliteConnection::open(path, platform::SqliteAccess::ReadWriteCreate, kBusyTimeoutMs));
  TX_TRY(connection.execute(kSchema));
  return FingerprintCache(std::move(connection));
}

std::optional<FileIdentity> identity_of_open_file(int fd) {
  struct stat info {};
  struct statfs volume {};
  if (::fstat(fd, &info) != 0 || ::fstatfs(fd, &volume) != 0) return std::nullopt;
  int words[2];
  static_assert(sizeof(words) == sizeof(volume.f_fsid));
  std::memcpy(words, &volume.f_fsid, sizeof(words));
  // Folds the two words of the id into 32 bits: 0x1234 and 0x0001 give 0x1235, written as
  // "00001235". Two equal words give 0 and so take the device number below as well.
  auto serial = static_cast<std::uint32_t>(words[0]) ^ static_cast<std::uint32_t>(words[1]);
  // Some file systems report no id; the device number stands in then.
  if (serial == 0) {
    const auto device = static_cast<std::uint64_t>(info.st_dev);
    serial = static_cast<std::uint32_t>(device) ^ static_cast<std::uint32_t>(device >> 32);
  }
  return FileIdentity{hex_of(serial, 8), hex_of(static_cast<std::uint64_t>(info.st_ino), 16)};
}

std::optional<FileIdentity> read_file_identity(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  return identity_of_open_file(file->get());
}

// Reads size and time before and after sampling and compares the two readings. If a file grows
// from 100 to 120 bytes in between, the call fails instead of returning a digest that belongs to
// neither state.
Result<FileSnapshot> take_file_snapshot(const std::string& path,
                                        const operations::OperationControl* control,
                                        const std::function<void()>& between_readings) {
  TX_TRY(poll_analysis_control(control));
  const SizeAndTime first = TX_TRY(read_size_and_time(path));
  Sha256 digest{};
  {
    const platform::FileHandle file = TX_TRY(open_regular_file(path));
    auto sampled = sample_digest_of(file.get(), first.size, control);
    if (!sampled) {
      Error error = std::move(sampled).error();
      // A cancellation is passed on as it is; other errors get the path only when they do not
      // carry one yet.
      if (error.path().empty() && !is_analysis_cancelled(error)) error = std::move(error).with_path(path);
      return fail(std::move(error));
    }
    digest = *sampled;
  }
  if (between_readings) between_readings();
  const SizeAndTime second = TX_TRY(read_size_and_time(path));
  // Each call opens the path anew, so a file swapped in between can show up as a different inode.
  // Two failed readings compare equal, and the snapshot then simply has no identity.
  const std::optional<FileIdentity> identity = read_file_identity(path);
  const std::optional<FileIdentity> again = read_file_identity(path);
  if (first != second || identity != again)
    return fail_text(ErrorKind::Other, std::string(kFileChangedText));
  return FileSnapshot{path, identity, second.size, second.modified_ns, digest};
}

Result<bool> is_snapshot_current(const std::string& path, const FileSnapshot& snapshot,
                                 const operations::OperationControl* control) {
  const FileSnapshot now = TX_TRY(take_file_snapshot(path, control));
  // Compares path, identity, size, time and digest, so an identity that can no longer be read also
  // counts as a change. A change while the new snapshot is being taken is an error, not false.
  return now == snapshot;
}

Result<CacheLookup> lookup_cached_fingerprint(FingerprintCache& cache, const std::string& path,
                                              const DuplicateScanAlgorithm& algorithm, bool skip,
                                              const operations::OperationControl* control) {
  // The snapshot is taken even when `skip` is set, because the miss must carry it for a later
  // store.
  return find_cached_fingerprint(cache, TX_TRY(take_file_snapshot(path, control)), algorithm, skip);
}

Result<CacheLookup> find_cached_fingerprint(FingerprintCache& cache, FileSnapshot snapshot,
                                            const DuplicateScanAlgorithm& algorithm, bool skip) {
  if (skip) return CacheMiss{std::move(snapshot)};

  platform::SqliteConnection& db = cache.connection();
  platform::SqliteStatement* query = nullptr;
  // A file with an identity is not looked up by path as well. A row stored without one, or a new
  // file saved under the old name with another inode, is therefore a miss, and the next store
  // overwrites that path's row.
  if (snapshot.identity) {
    query = TX_TRY(db.cached(kLookupByIdentity));
    query->bind(1, algorithm.id)
        .bind(2, static_cast<std::int64_t>(algorithm.version))
        .bind(3, snapshot.identity->volume_id)
        .bind(4, snapshot.identity->file_id)
        .bind(5, snapshot.path_key);
  } else {
    query = TX_TRY(db.cached(kLookupByPath));
    query->bind(1, snapshot.path_key).bind(2, algorithm.id).bind(3, static_cast<std::int64_t>(algorithm.version));
  }
  if (!TX_TRY(query->step())) return CacheMiss{std::move(snapshot)};
  const std::int64_t size = TX_TRY(query->integer(0));
  const std::int64_t modified = TX_TRY(query->integer(1));
  const std::vector<std::uint8_t> digest = TX_TRY(query->blob(2));
  const std::vector<std::uint8_t> hashes = TX_TRY(query->blob(3));
  const double aspect = TX_TRY(query->real(4));
  const std::string row_key = TX_TRY(query->text(5));
  // The values have been taken out by now; the reset ends the read before the same table is
  // updated below.
  query->reset();

  // The size is cast just as it is when stored, so equal sizes compare equal. The length check
  // must come before std::equal, which reads as many bytes from the snapshot's digest as the row's
  // digest has.
  const bool valid = size == static_cast<std::int64_t>(snapshot.file_size) &&
                     modified == snapshot.modified_ns && digest.size() == snapshot.sample_digest.size() &&
                     std::equal(digest.begin(), digest.end(), snapshot.sample_digest.begin());
  if (!valid) return CacheMiss{std::move(snapshot)};

  platform::SqliteStatement* touch = TX_TRY(db.cached(kTouch));
  // Uses the path stored in the row, not the snapshot's: for a file moved from /a/x.jpg to
  // /b/x.jpg the row still bears the old path, and the new one would match nothing.
  touch->bind(1, now_seconds()).bind(2, row_key).bind(3, algorithm.id).bind(4, static_cast<std::int64_t>(algorithm.version));
  TX_TRY(touch->run());

  // Eight hashes of eight bytes make 64. The loop below indexes all of them, so any other length
  // fails as corrupt before it starts.
  if (hashes.size() != 64) return fail_text(ErrorKind::Corrupt, std::string(kInvalidHashPayloadText));
  ImageFingerprint fingerprint;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t value = 0;
    for (std::size_t b = 0; b < 8; ++b) value |= static_cast<std::uint64_t>(hashes[i * 8 + b]) << (8 * b);
    fingerprint.hashes[i] = value;
  }
  fingerprint.aspect_ratio = aspect;
  return CacheHit{std::move(snapshot), fingerprint};
}

// First deletes rows that hold the same file under other paths, then inserts or overwrites the row
// for this path, so a moved file leaves no old row behind. Hard links share an inode and therefore
// share one row, that of the path stored last.
Result<void> store_fingerprint(FingerprintCache& cache, const FileSnapshot& snapshot,
                               const DuplicateScanAlgorithm& algorithm,
                               const ImageFingerprint& fingerprint) {
  platform::SqliteConnection& db = cache.connection();
  const auto version = static_cast<std::int64_t>(algorithm.version);
  if (snapshot.identity) {
    platform::SqliteStatement& moved = *TX_TRY(db.cached(kDeleteMoved));
    moved.bind(1, algorithm.id)
        .bind(2, version)
        .bind(3, snapshot.identity->volume_id)
        .bind(4, snapshot.identity->file_id)
        .bind(5, snapshot.path_key);
    TX_TRY(moved.run());
  }
  const std::array<std::uint8_t, 64> hashes = encode_hashes(fingerprint.hashes);
  platform::SqliteStatement& upsert = *TX_TRY(db.cached(kUpsert));
  upsert.bind(1, snapshot.path_key).bind(2, algorithm.id).bind(3, version);
  upsert.bind(4, static_cast<std::int64_t>(snapshot.file_size)).bind(5, snapshot.modified_ns);
  if (snapshot.identity) {
    upsert.bind(6, snapshot.identity->volume_id).bind(7, snapshot.identity->file_id);
  } else {
    // NULL equals no bound value in SQL, so a row without an identity can be found by its path
    // only.
    upsert.bind_null(6).bind_null(7);
  }
  upsert.bind_blob(8, snapshot.sample_digest).bind_blob(9, hashes);
  upsert.bind_real(10, fingerprint.aspect_ratio).bind(11, now_seconds());
  return upsert.run();
}

Result<void> prune_fingerprint_cache(FingerprintCache& cache) {
  platform::SqliteConnection& db = cache.connection();
  platform::SqliteStatement old = TX_TRY(db.prepare(kPruneOld));
  // The comparison is strict: at second 20,000,000 the limit is 4,448,000, and a row last used at
  // exactly that second stays.
  old.bind(1, now_seconds() - kFingerprintMaxAgeSeconds);
  TX_TRY(old.run());
  // Runs after the age limit, so the row limit counts only rows that are still recent enough.
  platform::SqliteStatement excess = TX_TRY(db.prepare(kPruneExcess));
  excess.bind(1, kFingerprintCacheRows);
  return excess.run();
}

}  // namespace tx::duplicates
