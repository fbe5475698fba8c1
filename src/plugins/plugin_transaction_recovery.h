// The install transactions on disk as a whole: where they lie, which process
// owns one, undoing one, and the walk that undoes those of processes that
// ended before they finished. The walk runs before every scan and every
// staging, so an interrupted install is settled the next time plugins are
// listed or installed.
//
// A transaction folder is held by the process that staged it: an exclusive
// flock on the folder, kept until finalize, rollback or the end of the
// process. Another running instance's walk finds the lock and leaves the
// folder alone; a killed process's lock goes with it, so its transaction is
// still undone.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "plugins/plugin_transaction_marker.h"

namespace tx::plugins {

inline constexpr std::string_view kTransactionsFolderName = ".transactions";
inline constexpr std::string_view kFinalizedSuffix = ".finalized";

std::filesystem::path transactions_root(const std::filesystem::path& plugins_folder);
// The transaction folder of an id that passed the plugin id rule.
Result<std::filesystem::path> plugin_transaction_dir(const std::filesystem::path& plugins_folder,
                                                     std::string_view transaction_id);
// "{id}.finalized" in the transactions root.
Result<std::filesystem::path> finalized_marker_path(const std::filesystem::path& plugins_folder,
                                                    std::string_view transaction_id);

// Takes this process's hold of a transaction folder it just made (waits for
// a walk that is looking at it at that moment).
Result<void> hold_transaction(const std::filesystem::path& transaction);
// Lets the hold go (after the folder is gone, or on giving it up).
void release_transaction(const std::filesystem::path& transaction);

// Whether anything (a dangling link too) is at `path`.
bool item_exists(const std::filesystem::path& path);

// Removes the folder and everything in it, links as links; nothing there is
// success.
Result<void> remove_dir_if_exists(const std::filesystem::path& folder);

// "Another installation transaction is already active for plugin {}" when a
// readable marker in the transactions root names the plugin.
Result<void> ensure_no_active_transaction(const std::filesystem::path& plugins_folder, std::string_view plugin_id);

// Undoes the transaction: removes what was activated, moves the previous
// version back, removes the transaction folder.
Result<void> restore_plugin_transaction(const std::filesystem::path& plugins_folder,
                                        const std::filesystem::path& transaction, const PluginTransactionMarker& marker);

// Completes finalized transactions and undoes those of other processes.
Result<void> recover_plugin_transactions(const std::filesystem::path& plugins_folder);

// Moves a folder where nothing is (renameat2 RENAME_NOREPLACE) and flushes
// both folders holding the names.
Result<void> move_folder_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

// A test build's seam: called with the name of each step of staging, commit,
// finalize and rollback right after it reached the disk (where a crash test
// kills the process).
namespace testing {
void set_install_step_hook(void (*hook)(std::string_view step));
}
void install_step_reached(std::string_view step);

}  // namespace tx::plugins
