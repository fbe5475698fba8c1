/*
 * Sets up a folder as a managed root and finds the root that holds a given path. Both ways end in
 * the same status builder, which looks at the store file's mode bits. The interop mode is kept in
 * the store's schema_meta table, written on initialization and read back when a root is found.
 */
#include "portable_metadata/managed_roots.h"

#include <sys/stat.h>

#include "platform/sqlite_database.h"
#include "portable_metadata/metadata_store.h"

namespace tx::portable_metadata {

namespace {

// The folder text above `folder`, by removing its last component and the
// separators around it; none above "/".
std::optional<std::string> parent_folder_text(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  const auto slash = folder.rfind('/');
  // "/a/b/" gives "/a", and "/a" gives "/" through the empty remainder below. "/" is stripped to
  // nothing and ends the walk here, as does a name without a slash.
  if (folder.empty() || slash == std::string_view::npos) return std::nullopt;
  folder = folder.substr(0, slash);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder.empty() ? std::string("/") : std::string(folder);
}

Result<std::string> read_interop_mode(platform::SqliteConnection& connection) {
  auto read = TX_TRY(connection.prepare("SELECT value FROM schema_meta WHERE key = 'interop_mode'"));
  // A store without the row is read as having the default mode.
  if (!TX_TRY(read.step())) return std::string(kDefaultInteropMode);
  return read.text(0);
}

}  // namespace

ManagedRootStatus available_root_status(std::string_view root, std::string mode) {
  ManagedRootStatus status{.root_path = std::string(root), .db_path = metadata_store_path(root), .available = true};
  struct ::stat info {};
  // A mode of 0644 leaves 0200 under the mask and counts as writable; 0444 leaves 0 and does not.
  // The bits are read only when stat succeeded.
  status.writable = ::stat(status.db_path.c_str(), &info) != 0 || (info.st_mode & 0222) != 0;
  status.mode = std::move(mode);
  return status;
}

Result<ManagedRootStatus> initialize_managed_root(std::string_view root, const std::optional<std::string>& mode) {
  const std::string interop_mode = mode.value_or(std::string(kDefaultInteropMode));
  auto connection = open_metadata_store(root);
  // A full disk is no state of the folder to show beside it but a failure of
  // the call, which the opening has already taken back.
  if (!connection && connection.error().kind() == ErrorKind::NoSpace) return fail(std::move(connection).error());
  if (!connection) {
    return ManagedRootStatus{.root_path = std::string(root),
                             .db_path = metadata_store_path(root),
                             .available = false,
                             .writable = false,
                             .mode = interop_mode,
                             .message = connection.error().text()};
  }
  // Replaces an earlier mode, so initializing again without one stores the default over it.
  auto write = TX_TRY(connection->prepare("INSERT OR REPLACE INTO schema_meta (key, value) VALUES ('interop_mode', ?1)"));
  write.bind(1, interop_mode);
  TX_TRY(write.run());
  return available_root_status(root, interop_mode);
}

Result<std::optional<ManagedRootStatus>> find_managed_root(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail_text(ErrorKind::Invalid, std::string(kRootNotAbsolute));
  std::optional<std::string> folder(path);
  struct ::stat info {};
  // A path that does not exist keeps its full text as the starting folder, so a missing item still
  // leads to the root above it.
  if (::stat(folder->c_str(), &info) == 0 && S_ISREG(info.st_mode)) folder = parent_folder_text(path);
  for (; folder; folder = parent_folder_text(*folder)) {
    // The file must be seen to exist before the opening, which would otherwise create a store in
    // the first folder tried.
    if (::stat(metadata_store_path(*folder).c_str(), &info) != 0) continue;
    // A store that exists but does not open ends the search with its error; folders further up are
    // not tried.
    auto connection = TX_TRY(open_metadata_store(*folder));
    auto mode = TX_TRY(read_interop_mode(connection));
    return std::optional<ManagedRootStatus>(available_root_status(*folder, std::move(mode)));
  }
  return std::optional<ManagedRootStatus>();
}

}  // namespace tx::portable_metadata
