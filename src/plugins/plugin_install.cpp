/*
 * Carries a plugin install through a folder per plugin id under the transactions root. Staging
 * fills its "stage" folder from a package or a draft, and commit renames the installed plugin to
 * "backup" and the stage into the plugins folder. Finalize then deletes the folder, while rollback
 * hands it to the restore step. A marker in the folder records Staged, BackupCreated and
 * Committed, and each state is written before the step that relies on it. Staging also takes a
 * process hold on the folder, which lasts across calls until finalize, rollback or a failed
 * activation lets it go.
 */
#include "plugins/plugin_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "json/utf8.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "plugins/plugin_extraction.h"
#include "plugins/plugin_package.h"
#include "plugins/plugin_transaction_recovery.h"
#include "plugins/plugin_validation.h"

namespace tx::plugins {
namespace fs = std::filesystem;
namespace {

// Rollback tests only that the tombstone exists and does not read this text.
constexpr std::string_view kTombstoneContent = "runtime-cutover-complete";

// The package road names the folder it could not make; the draft road
// answers the system's text alone.
enum class FolderTexts { Named, SystemAlone };

// Keeps the error's kind and drops its context, such as the path, so that only the system's text
// reaches the caller.
std::unexpected<Error> os_text_failure(const Error& error) { return fail_text(error.kind(), system_text(error)); }

std::unexpected<Error> folder_failure(FolderTexts texts, std::string_view what, const fs::path& folder,
                                      const Error& error) {
  if (texts == FolderTexts::SystemAlone) return os_text_failure(error);
  return fail_text(error.kind(), fmt::format("{} '{}': {}", what, folder.string(), system_text(error)));
}

std::unexpected<Error> active_transaction(std::string_view plugin_id) {
  return fail_text(ErrorKind::Exists,
                   fmt::format("Another installation transaction is already active for plugin {}", plugin_id));
}

// Gives up a transaction this process made: its folder goes, and its hold.
void abandon_transaction(const fs::path& transaction) {
  (void)remove_dir_if_exists(transaction);
  // The folder is removed while the hold still stands, and the hold goes last.
  release_transaction(transaction);
}

// Lets the hold go when the step ends, whatever its outcome.
struct ReleaseOnExit {
  fs::path transaction;
  // A destructor also covers the early returns, so no path out of finalize or rollback can forget
  // the release.
  ~ReleaseOnExit() { release_transaction(transaction); }
};

// The transactions root, the transaction folder (held by this process), its
// stage folder and the marker "staged"; answers the transaction folder.
Result<fs::path> open_transaction(const fs::path& plugins_folder, const std::string& plugin_id, bool had_existing,
                                  FolderTexts texts) {
  // The folder is named after the plugin id and mkdir is atomic, so one plugin can have only one
  // transaction at a time, even between processes.
  const fs::path root = transactions_root(plugins_folder);
  if (auto made = platform::create_directories(root); !made)
    return folder_failure(texts, "Create plugin transactions directory", root, made.error());
  // Reports a running transaction before anything is made. Another process can still get in after
  // this check, and then the mkdir below decides.
  TX_TRY(ensure_no_active_transaction(plugins_folder, plugin_id));
  const fs::path transaction = root / plugin_id;
  // Another process's walk removes an empty root; one more try makes it again.
  int made = ::mkdir(transaction.c_str(), 0700);
  if (made != 0 && errno == ENOENT && platform::create_directories(root))
    made = ::mkdir(transaction.c_str(), 0700);
  if (made != 0) {
    // errno is captured first because the existence test that follows may overwrite it.
    const Error error = Error::from_errno(errno, transaction.string());
    // A folder that is there after a failed mkdir means another install won the race, so the
    // answer is Exists and not a plain system error.
    if (item_exists(transaction)) return active_transaction(plugin_id);
    return folder_failure(texts, "Create plugin transaction directory", transaction, error);
  }
  if (auto held = hold_transaction(transaction); !held) {
    abandon_transaction(transaction);
    return os_text_failure(held.error());
  }
  // The new folder's name is an entry of the root, so the root is what has to be synced for that
  // name to survive a crash.
  if (auto synced = platform::sync_folder(root); !synced) {
    abandon_transaction(transaction);
    return os_text_failure(synced.error());
  }
  install_step_reached("stage.folder_created");
  const fs::path stage = transaction / "stage";
  if (::mkdir(stage.c_str(), 0700) != 0) {
    const Error error = Error::from_errno(errno, stage.string());
    abandon_transaction(transaction);
    return folder_failure(texts, "Create plugin stage directory", stage, error);
  }
  // The marker is written last, once the stage folder exists. The session id in it lets commit
  // refuse a transaction that another session staged.
  const PluginTransactionMarker marker{plugin_id, plugin_id, PluginTransactionState::Staged, had_existing,
                                       install_session_id()};
  if (auto written = write_transaction_marker(transaction, marker); !written) {
    abandon_transaction(transaction);
    return fail(std::move(written.error()));
  }
  install_step_reached("stage.marker_written");
  return transaction;
}

// Everything written into the stage reaches the disk before staging answers.
Result<void> sync_stage(const fs::path& stage) {
  platform::FileHandle folder(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // syncfs flushes the whole file system that holds the stage, so no file in it needs its own
  // fsync. If the open fails, the call is skipped and errno still tells of the open.
  if (!folder.valid() || ::syncfs(folder.get()) != 0)
    return fail_text(ErrorKind::Io, fmt::format("Sync plugin stage '{}': {}", stage.string(),
                                                Error::from_errno(errno).os_text()));
  return {};
}

Result<void> write_new_file(const fs::path& file, std::string_view content) {
  // O_EXCL makes an existing name an error, so a stage file is never overwritten or written
  // through a link.
  platform::FileHandle handle(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!handle.valid()) return os_text_failure(Error::from_errno(errno, file.string()));
  if (auto written = platform::write_all(handle.get(), content); !written) return os_text_failure(written.error());
  // A write error may show up only at close, so its result counts as well. Reaching the disk is
  // left to sync_stage.
  if (auto closed = handle.close(); !closed) return os_text_failure(closed.error());
  return {};
}

Result<std::string> read_stage_text(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text) return os_text_failure(text.error());
  return text;
}

// Writes the draft as the three files of a plugin and reads them back: what
// is on disk must give the reviewed fingerprint.
Result<void> write_draft_stage(const fs::path& plugins_folder, const fs::path& stage, const PluginManifest& manifest,
                               const std::string& code, const std::string& readme,
                               std::string_view expected_fingerprint) {
  // Code and readme get files of their own, so the stored manifest names the fixed script file and
  // leaves out the readme text and the path.
  PluginManifest stored = manifest;
  stored.entry_point = kDraftEntryPoint;
  stored.readme.reset();
  stored.path.reset();
  TX_TRY(write_new_file(stage / "plugin.json", serialize_plugin_manifest_indented(stored)));
  TX_TRY(write_new_file(stage / kDraftEntryPoint, code));
  TX_TRY(write_new_file(stage / "README.md", readme));
  PluginManifest read_back = TX_TRY(load_plugin_manifest(stage));
  const std::string script = TX_TRY(read_stage_text(stage / kDraftEntryPoint));
  const std::string readme_back = TX_TRY(read_stage_text(stage / "README.md"));
  TX_TRY(validate_plugin_manifest(read_back, script));
  // The target is checked with the manifest as read from disk, since that is the one commit will
  // load.
  TX_TRY(check_install_target(plugins_folder, read_back));
  if (TX_TRY(fingerprint_plugin_draft(read_back, script, readme_back)) != expected_fingerprint)
    return fail_text(ErrorKind::Invalid, "Staged plugin editor content does not match the reviewed content");
  return {};
}

Result<void> write_tombstone(const fs::path& tombstone) {
  // O_TRUNC allows a tombstone left by an earlier finalize to be written again, where O_EXCL would
  // fail.
  platform::FileHandle file(::open(tombstone.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return os_text_failure(Error::from_errno(errno));
  if (auto written = platform::write_all(file.get(), kTombstoneContent); !written)
    return os_text_failure(written.error());
  // The content is synced first and then the parent folder, which holds the name. Finalize starts
  // deleting only after both, so a crash during the deletion still finds the tombstone.
  if (::fsync(file.get()) != 0) return os_text_failure(Error::from_errno(errno));
  if (auto closed = file.close(); !closed) return os_text_failure(closed.error());
  if (auto synced = platform::sync_folder(tombstone.parent_path()); !synced) return os_text_failure(synced.error());
  return {};
}

Result<void> remove_file_or_fail(const fs::path& file) {
  // A file that is already gone counts as removed, so the step can be repeated.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return os_text_failure(Error::from_errno(errno));
  return {};
}

// The installed plugin as the interface receives it.
Result<PluginManifest> delivered_installed(PluginManifest manifest, const fs::path& target) {
  const std::string entry_point = TX_TRY(validate_entry_point(manifest.entry_point));
  std::string code = TX_TRY(read_stage_text(target / entry_point));
  // The readme is optional: if README.md cannot be read, the manifest is delivered without one and
  // no error is raised.
  if (!manifest.readme) {
    if (auto readme = read_text_file(target / "README.md")) manifest.readme = std::move(*readme);
  }
  // Validation has to come before the next assignment, because entry_point holds a file name until
  // then and the script's text afterwards.
  TX_TRY(validate_plugin_manifest(manifest, code));
  manifest.entry_point = std::move(code);
  manifest.path = json::decode_utf8_lossy(target.string());
  return manifest;
}

std::string activation_failure(const fs::path& stage, const fs::path& target, const fs::path& backup,
                               const Error& error, bool had_existing) {
  // If the rename fails after a backup was made, the end may read: had_existing=true;
  // stage=[directory, readonly=false]; target=[missing]; backup=[directory, readonly=false].
  return fmt::format("Activate staged plugin '{}' -> '{}': {}; had_existing={}; stage=[{}]; target=[{}]; backup=[{}]",
                     stage.string(), target.string(), system_text(error), had_existing ? "true" : "false",
                     describe_install_path(stage), describe_install_path(target), describe_install_path(backup));
}

}  // namespace

std::string describe_install_path(const fs::path& path) {
  struct stat info {};
  // lstat looks at the link itself, so a symlink is reported as one even when its target is gone.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "missing";
    return fmt::format("unreadable: {}", Error::from_errno(errno).os_text());
  }
  const char* kind = S_ISLNK(info.st_mode) ? "symlink" : S_ISDIR(info.st_mode) ? "directory" : "file";
  // Only the owner's write bit counts: mode 0644 gives readonly=false and 0444 gives
  // readonly=true, whatever group and others may do.
  return fmt::format("{}, readonly={}", kind, (info.st_mode & S_IWUSR) == 0 ? "true" : "false");
}

Result<PluginInstallTransaction> stage_plugin_install(const fs::path& plugins_folder, const fs::path& package,
                                                      std::string_view expected_fingerprint) {
  TX_TRY(require_package_file(package));
  const auto changed = [] {
    return fail_text(ErrorKind::Invalid, "Plugin package changed after permission review; inspect it again");
  };
  // The fingerprint is taken before and after the package is opened, so a file swapped during the
  // read is noticed. Extraction gets the same fingerprint, manifest and code to hold the stage to
  // what was reviewed.
  if (TX_TRY(fingerprint_package_file(package)) != expected_fingerprint) return changed();
  PluginPackageContents contents = TX_TRY(open_plugin_package(package));
  if (TX_TRY(fingerprint_package_file(package)) != expected_fingerprint) return changed();
  // Leftover transactions are settled first, because that can change what is installed and so the
  // had_existing answer below.
  TX_TRY(recover_plugin_transactions(plugins_folder));
  const bool had_existing = TX_TRY(check_install_target(plugins_folder, contents.manifest));
  const fs::path transaction =
      TX_TRY(open_transaction(plugins_folder, contents.manifest.id, had_existing, FolderTexts::Named));
  const fs::path stage = transaction / "stage";
  auto extracted = extract_plugin_package(package, stage, expected_fingerprint, contents.manifest, contents.code);
  // Extraction and sync share one result, so a failure of either takes the same cleanup.
  if (extracted) extracted = sync_stage(stage);
  if (!extracted) {
    abandon_transaction(transaction);
    return fail(std::move(extracted.error()));
  }
  install_step_reached("stage.filled");
  // Braced initialisers run left to right, so the id is read before the manifest is moved away.
  PluginInstallTransaction reply{contents.manifest.id, std::move(contents.manifest)};
  // In the reply entry_point carries the script's text and path the stage folder. The files on
  // disk keep the file name.
  reply.manifest.entry_point = std::move(contents.code);
  reply.manifest.path = json::decode_utf8_lossy(stage.string());
  if (!reply.manifest.readme) reply.manifest.readme = std::move(contents.readme);
  return reply;
}

Result<PluginInstallTransaction> stage_plugin_draft_install(const fs::path& plugins_folder, PluginManifest manifest,
                                                            const std::string& code, const std::string& readme,
                                                            std::string_view expected_fingerprint) {
  TX_TRY(validate_plugin_manifest(manifest, code));
  // The draft is in memory, so one comparison is enough here; write_draft_stage repeats it on what
  // reached the disk.
  if (TX_TRY(fingerprint_plugin_draft(manifest, code, readme)) != expected_fingerprint)
    return fail_text(ErrorKind::Invalid, "Plugin editor content changed after permission review; inspect it again");
  TX_TRY(recover_plugin_transactions(plugins_folder));
  const bool had_existing = TX_TRY(check_install_target(plugins_folder, manifest));
  const fs::path transaction =
      TX_TRY(open_transaction(plugins_folder, manifest.id, had_existing, FolderTexts::SystemAlone));
  const fs::path stage = transaction / "stage";
  auto written = write_draft_stage(plugins_folder, stage, manifest, code, readme, expected_fingerprint);
  if (written) written = sync_stage(stage);
  if (!written) {
    abandon_transaction(transaction);
    return fail(std::move(written.error()));
  }
  install_step_reached("stage.filled");
  PluginInstallTransaction reply{manifest.id, std::move(manifest)};
  // Code and readme come from the arguments, which the read-back has just shown to match the
  // staged files.
  reply.manifest.entry_point = code;
  reply.manifest.readme = readme;
  reply.manifest.path = json::decode_utf8_lossy(stage.string());
  return reply;
}

Result<PluginManifest> commit_plugin_install(const fs::path& plugins_folder, std::string_view transaction_id) {
  const fs::path transaction = TX_TRY(plugin_transaction_dir(plugins_folder, transaction_id));
  PluginTransactionMarker marker = TX_TRY(read_transaction_marker(transaction));
  if (marker.state != PluginTransactionState::Staged)
    return fail_text(ErrorKind::Invalid, "Plugin transaction is not ready to commit");
  // A marker without a session id is refused too, so approval does not outlive the session that
  // gave it.
  if (!marker.session_id || *marker.session_id != install_session_id())
    return fail_text(ErrorKind::Denied,
                     "Plugin transaction belongs to another session; inspect and approve the plugin again");
  const fs::path stage = transaction / "stage";
  const fs::path backup = transaction / "backup";
  // For the id "demo", the installed folder demo moves to backup inside the transaction, and stage
  // then becomes demo in the plugins folder.
  const fs::path target = plugins_folder / marker.plugin_id;
  PluginManifest manifest = TX_TRY(load_plugin_manifest(stage));
  if (manifest.id != marker.plugin_id)
    return fail_text(ErrorKind::Invalid, "Staged plugin identity does not match its transaction");
  // Time has passed since staging, so the target is checked again just before it is touched.
  TX_TRY(check_install_target(plugins_folder, manifest));

  if (marker.had_existing) {
    if (auto moved = move_folder_into_place(target, backup); !moved)
      return fail_text(moved.error().kind(), fmt::format("Back up installed plugin '{}' -> '{}': {}", target.string(),
                                                         backup.string(), system_text(moved.error())));
    install_step_reached("commit.backup_moved");
  }
  // This state is recorded even for a first install; had_existing tells whether there is a backup
  // to put back.
  marker.state = PluginTransactionState::BackupCreated;
  if (auto written = write_transaction_marker(transaction, marker); !written) {
    // The stage is not active yet, so moving the backup home brings the old plugin back. The
    // caller gets the marker's error whatever that move gives.
    if (marker.had_existing && item_exists(backup)) (void)move_folder_into_place(backup, target);
    return fail(std::move(written.error()));
  }
  install_step_reached("commit.backup_recorded");
  if (auto activated = move_folder_into_place(stage, target); !activated) {
    // The report describes the three folders as the failure left them, so it must be built before
    // the restore moves them.
    const std::string report = activation_failure(stage, target, backup, activated.error(), marker.had_existing);
    const std::string line = fmt::format("[Plugin installation] {}\n", report);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    (void)restore_plugin_transaction(plugins_folder, transaction, marker);
    release_transaction(transaction);
    return fail_text(activated.error().kind(), report);
  }
  install_step_reached("commit.activated");
  marker.state = PluginTransactionState::Committed;
  if (auto written = write_transaction_marker(transaction, marker); !written) {
    (void)restore_plugin_transaction(plugins_folder, transaction, marker);
    release_transaction(transaction);
    return fail(std::move(written.error()));
  }
  install_step_reached("commit.committed");
  // The install is already committed here. If this read fails, the transaction folder stays, and
  // finalize or rollback can still be called.
  return delivered_installed(std::move(manifest), target);
}

Result<void> finalize_plugin_install(const fs::path& plugins_folder, std::string_view transaction_id) {
  const fs::path transaction = TX_TRY(plugin_transaction_dir(plugins_folder, transaction_id));
  // A missing folder means there is nothing left to do, so a repeated finalize succeeds.
  if (!item_exists(transaction)) return {};
  const PluginTransactionMarker marker = TX_TRY(read_transaction_marker(transaction));
  if (marker.state != PluginTransactionState::Committed)
    return fail_text(ErrorKind::Invalid, "Cannot finalize an uncommitted plugin transaction");
  const fs::path tombstone = TX_TRY(finalized_marker_path(plugins_folder, transaction_id));
  // From here on a walk may complete what this finalize leaves undone.
  const ReleaseOnExit release{transaction};
  TX_TRY(write_tombstone(tombstone));
  install_step_reached("finalize.tombstone");
  // The tombstone is on disk before the backup starts to go, and it is unlinked only once the
  // whole folder is gone. Any stop in between therefore reads as a finished install.
  if (auto removed = remove_dir_if_exists(transaction); !removed) return os_text_failure(removed.error());
  install_step_reached("finalize.removed");
  return remove_file_or_fail(tombstone);
}

Result<void> rollback_plugin_install(const fs::path& plugins_folder, std::string_view transaction_id) {
  const fs::path transaction = TX_TRY(plugin_transaction_dir(plugins_folder, transaction_id));
  // With no transaction folder there is nothing to undo, and the call succeeds.
  if (!item_exists(transaction)) return {};
  const fs::path tombstone = TX_TRY(finalized_marker_path(plugins_folder, transaction_id));
  const ReleaseOnExit release{transaction};
  // A finalize that stopped while it removed the folder: its backup may be
  // partly gone, so the removal is completed and the new version stays.
  if (item_exists(tombstone)) {
    // This path answers success although the new version stays installed.
    if (auto removed = remove_dir_if_exists(transaction); !removed) return os_text_failure(removed.error());
    return remove_file_or_fail(tombstone);
  }
  const PluginTransactionMarker marker = TX_TRY(read_transaction_marker(transaction));
  // The marker's state and had_existing go to the restore, which can be asked for after staging
  // alone as well as after a commit.
  if (auto restored = restore_plugin_transaction(plugins_folder, transaction, marker); !restored)
    return os_text_failure(restored.error());
  return {};
}

}  // namespace tx::plugins
