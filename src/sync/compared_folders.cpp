#include "sync/compared_folders.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "platform/os_error.h"
#include "sync/sync_database.h"

namespace tx::sync {
namespace {

// O_PATH: a folder is only named through, so it need not be readable.
constexpr int kHoldFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::int64_t side_number(SyncSide side) { return side == SyncSide::Left ? 0 : 1; }

// Devices and inodes are unsigned 64-bit; SQLite keeps them bit for bit.
std::int64_t stored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t loaded(std::int64_t value) { return static_cast<std::uint64_t>(value); }

std::optional<std::string> changed(std::string_view folder) {
  return fmt::format("{}{}", kFolderChangedText, folder);
}

Result<std::optional<platform::FolderIdentity>> recorded_identity(platform::SqliteConnection& connection,
                                                                   SyncSide side, std::string_view rel) {
  auto statement =
      TX_TRY(sync_db(connection.cached("SELECT device,inode FROM compared_folders WHERE side=? AND rel=?")));
  statement->reset();
  statement->bind(1, side_number(side)).bind(2, rel);
  auto read = [&]() -> Result<std::optional<platform::FolderIdentity>> {
    if (!TX_TRY(sync_db(statement->step()))) return std::nullopt;
    return platform::FolderIdentity{static_cast<dev_t>(loaded(TX_TRY(sync_db(statement->integer(0))))),
                                    static_cast<ino_t>(loaded(TX_TRY(sync_db(statement->integer(1)))))};
  }();
  statement->reset();
  return read;
}

// What an open failure of a folder means for the row: a name that holds
// no folder now, or a link, is a change; anything else is the system's.
std::optional<std::string> open_failure(std::string_view folder, int error) {
  if (error == ENOENT || error == ENOTDIR || error == ELOOP) return changed(folder);
  return fmt::format("Cannot read {}: {}", folder, platform::os_error_text(error));
}

}  // namespace

Result<void> store_compared_folders(platform::SqliteConnection& connection, SyncSide side,
                                    std::span<const ComparedFolder> folders) {
  if (folders.empty()) return {};
  auto statement = TX_TRY(sync_db(connection.cached(
      "INSERT OR REPLACE INTO compared_folders(side,rel,device,inode) VALUES(?,?,?,?)")));
  for (const ComparedFolder& folder : folders) {
    statement->reset();
    statement->bind(1, side_number(side)).bind(2, folder.rel);
    statement->bind(3, stored(folder.identity.device)).bind(4, stored(folder.identity.inode));
    TX_TRY(run_cached_statement(*statement));
  }
  statement->reset();
  return {};
}

Result<std::optional<std::string>> check_compared_folders(platform::SqliteConnection& connection,
                                                          SyncSide side, const std::string& root,
                                                          const std::string& path) {
  const std::size_t prefix = root.ends_with('/') ? root.size() : root.size() + 1;
  if (path.size() <= prefix || !path.starts_with(root) || path[prefix - 1] != '/') return changed(root);
  const std::string_view rel = std::string_view(path).substr(prefix);

  // The root as the scan opened it, links followed.
  platform::FileHandle folder(::open(root.c_str(), kHoldFlags));
  if (!folder.valid()) return open_failure(root, errno);
  const auto root_identity = TX_TRY(recorded_identity(connection, side, ""));
  if (!root_identity || platform::identity_of(folder.get()) != root_identity) return changed(root);

  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;  // the item's own folder is held
    const std::string name(rel.substr(start, slash - start));
    const std::string_view folder_path = std::string_view(path).substr(0, prefix + slash);
    const auto recorded = TX_TRY(recorded_identity(connection, side, rel.substr(0, slash)));
    platform::FileHandle child(::openat(folder.get(), name.c_str(), kHoldFlags | O_NOFOLLOW));
    if (!child.valid()) {
      const int error = errno;
      // The comparison saw nothing here, and nothing is here yet: the
      // copy makes this folder and the ones below it.
      if (!recorded && error == ENOENT) return std::nullopt;
      return open_failure(folder_path, error);
    }
    const auto identity = platform::identity_of(child.get());
    if (!identity || (recorded && identity != recorded)) return changed(folder_path);
    folder = std::move(child);
    start = slash + 1;
  }
}

}  // namespace tx::sync
