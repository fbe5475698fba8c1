/*
 * Maps a command name to its handler through a table that is fixed at compile time. The entries
 * are regrouped by name length, and a second array holds one search function per length. A lookup
 * checks the length, jumps to the function for it and compares the name only with commands of that
 * same length. Static assertions tie the table, its order and the length index together, so most
 * slips in editing it stop the build. Nothing is built at start-up and nothing changes later, so
 * lookups from several threads need no lock.
 */
#include "app/command_table.h"

#include <array>
#include <cstring>

#include "archive/archive_commands.h"
#include "archive/archive_edit_commands.h"
#include "archive/archive_recovery.h"
#include "archive/archive_test.h"
#include "archive/create_archive_job.h"
#include "archive/extraction_commands.h"
#include "config/settings_commands.h"
#include "config/update_commands.h"
#include "config/vault_commands.h"
#include "context/context_learning_commands.h"
#include "context/environment_commands.h"
#include "app/app_commands.h"
#include "app/archive_open_command.h"
#include "app/delete_items_command.h"
#include "app/metadata_receipt_commands.h"
#include "app/lifecycle/app_health_state.h"
#include "app/lifecycle/close_protocol.h"
#include "app/sync_execution_command.h"
#include "app/window_services/player_window_intent.h"
#include "app/window_services/window_commands.h"
#include "copyplan/preflight_commands.h"
#include "copyplan/simple_file_commands.h"
#include "desktop/context_menu.h"
#include "duplicates/duplicate_scan_commands.h"
#include "desktop/external_drag.h"
#include "desktop/media_control_commands.h"
#include "desktop/path_input.h"
#include "desktop/shell_item_action.h"
#include "desktop/shortcut_commands.h"
#include "desktop/system_commands.h"
#include "fileops/end_locking_process.h"
#include "fileops/rename_item.h"
#include "fs/drive_commands.h"
#include "fs/everything_commands.h"
#include "fs/file_content_commands.h"
#include "fs/launch_commands.h"
#include "fs/listing_commands.h"
#include "fs/file_type_icons.h"
#include "fs/picture_commands.h"
#include "fs/player_commands.h"
#include "fs/search_commands.h"
#include "fs/watch_commands.h"
#include "operations/operation_commands.h"
#include "operations/provider_commands.h"
#include "operations/queue_commands.h"
#include "plugins/plugin_commands.h"
#include "plugins/plugin_network_commands.h"
#include "portable_metadata/checksum_commands.h"
#include "portable_metadata/journal_commands.h"
#include "portable_metadata/managed_root_commands.h"
#include "portable_metadata/metadata_commands.h"
#include "portable_metadata/transfer_commands.h"
#include "remote/device_commands.h"
#include "remote/network_commands.h"
#include "remote/remote_commands.h"
#include "remote/share_commands.h"
#include "share/share_commands.h"
#include "viewers/git_commands.h"
#include "viewers/sqlite_viewer_commands.h"
#include "fs/size_commands.h"
#include "media/geographic_commands.h"
#include "media/media_folder_commands.h"
#include "media/metadata_commands.h"
#include "sync/sync_commands.h"
#include "viewers/viewer_commands.h"

namespace tx::app {
using core::CommandEntry;
using core::CommandKind;
using core::SyncHandler;
using core::AsyncHandler;

namespace {

// Keeps the kind and the handler pointers in step: a Sync entry has its first handler slot set and
// the asynchronous one null. Building entries through these two helpers means that a handler of
// the wrong signature does not compile, and that no entry can name one kind and carry the handler
// of the other.
constexpr CommandEntry sync_command(std::string_view name, SyncHandler handler) {
  return {name, CommandKind::Sync, handler, nullptr};
}
// The counterpart for coroutines leaves the synchronous slot null. The optional third argument is
// null for all entries but checkpoint_provider_operation, which passes a second function beside
// its handler. Code that uses an entry's ready pointer must therefore test it first.
constexpr CommandEntry async_command(std::string_view name, AsyncHandler handler,
                                     core::ReadyHandler ready = nullptr) {
  return {name, CommandKind::Async, nullptr, handler, ready};
}

// A command whose handler is not built yet answers "Command {} not found".
constexpr CommandEntry kCommands[] = {
    sync_command("abandon_app_close", &lifecycle::handle_abandon_app_close),
    sync_command("abort_calculation", &fs::handle_abort_calculation),
    async_command("advance_item_label", &portable_metadata::handle_advance_item_label),
    sync_command("app_close_status", &lifecycle::handle_app_close_status),
    sync_command("app_heartbeat", &lifecycle::handle_app_heartbeat),
    sync_command("app_ready", &lifecycle::handle_app_ready),
    async_command("archive_copy", &archive::handle_archive_copy),
    async_command("archive_delete", &archive::handle_archive_delete),
    async_command("archive_mkdir", &archive::handle_archive_mkdir),
    async_command("archive_move", &archive::handle_archive_move),
    sync_command("archive_recovery_issues", &archive::handle_archive_recovery_issues),
    async_command("authenticate_network_share", &remote::handle_authenticate_network_share),
    sync_command("begin_app_close", &lifecycle::handle_begin_app_close),
    sync_command("begin_geographic_session", &media::handle_begin_geographic_session),
    sync_command("begin_provider_operation", &operations::handle_begin_provider_operation),
    async_command("calculate_folder_size", &fs::handle_calculate_folder_size),
    sync_command("cancel_local_copy_preflight_v2", &copyplan::handle_cancel_local_copy_preflight_v2),
    sync_command("cancel_media_folder", &media::handle_cancel_media_folder),
    sync_command("cancel_operation", &operations::handle_cancel_operation),
    sync_command("cancel_sync_compare", &sync::handle_cancel_sync_compare),
    sync_command("catalog_plugin_cleanup", &plugins::handle_catalog_plugin_cleanup),
    async_command("catalog_plugin_download", &plugins::handle_catalog_plugin_download),
    async_command("catalog_plugin_image", &plugins::handle_catalog_plugin_image),
    async_command("catalog_plugin_index", &plugins::handle_catalog_plugin_index),
    async_command("catalog_plugin_release", &plugins::handle_catalog_plugin_release),
    async_command("checkpoint_provider_operation", &operations::handle_checkpoint_provider_operation,
                  &operations::checkpoint_provider_operation_at_once),
    sync_command("clear_context_learning", &context::handle_clear_context_learning),
    sync_command("clear_secret_vault", &config::handle_clear_secret_vault),
    sync_command("close_sync_session", &sync::handle_close_sync_session),
    sync_command("commit_app_close", &lifecycle::handle_commit_app_close),
    sync_command("commit_plugin_install", &plugins::handle_commit_plugin_install),
    async_command("compute_checksums", &portable_metadata::handle_compute_checksums),
    sync_command("config_recovery_issues", &config::handle_config_recovery_issues),
    sync_command("configure_secret_vault", &config::handle_configure_secret_vault),
    async_command("connect_remote", &remote::handle_connect_remote),
    async_command("copy_item_as_v2", &handle_copy_item_as_v2),
    sync_command("copy_items", &copyplan::handle_copy_items),
    async_command("copy_items_v2", &handle_copy_items_v2),
    async_command("create_archive", &archive::handle_create_archive),
    sync_command("create_folder", &copyplan::handle_create_folder),
    async_command("create_player_playlist", &fs::handle_create_player_playlist),
    sync_command("create_shortcut", &desktop::handle_create_shortcut),
    sync_command("delete_items", &copyplan::handle_delete_items),
    async_command("delete_items_v2", &handle_delete_items_v2),
    async_command("delete_provider_local_sources", &handle_delete_provider_local_sources),
    sync_command("delete_secret", &config::handle_delete_secret),
    async_command("detect_environment", &context::handle_detect_environment),
    async_command("detect_git_repository", &viewers::handle_detect_git_repository),
    async_command("detect_managed_root", &portable_metadata::handle_detect_managed_root),
    sync_command("detect_plugin_author_skill_targets", &plugins::handle_detect_plugin_author_skill_targets),
    sync_command("detect_search_providers", &fs::handle_detect_search_providers),
    async_command("device_copy_items_v2", &remote::handle_device_copy_items_v2),
    sync_command("device_create_folder", &remote::handle_device_create_folder),
    async_command("device_delete_items_v2", &remote::handle_device_delete_items_v2),
    async_command("device_move_items_v2", &remote::handle_device_move_items_v2),
    sync_command("device_rename_item_v2", &remote::handle_device_rename_item_v2),
    sync_command("discard_tx_update", &config::handle_discard_tx_update),
    async_command("disconnect_remote", &remote::handle_disconnect_remote),
    async_command("download_tx_update", &config::handle_download_tx_update),
    async_command("duplicate_item_v2", &handle_duplicate_item_v2),
    sync_command("end_geographic_session", &media::handle_end_geographic_session),
    sync_command("end_locking_process", &fileops::handle_end_locking_process),
    async_command("enumerate_device_path", &remote::handle_enumerate_device_path),
    async_command("enumerate_network", &remote::handle_enumerate_network),
    async_command("enumerate_server_shares", &remote::handle_enumerate_server_shares),
    async_command("execute_sync_session", &handle_execute_sync_session),
    sync_command("execute_terminal_command", &context::handle_execute_terminal_command),
    sync_command("expand_windows_path_input", &desktop::handle_expand_windows_path_input),
    async_command("export_device_item", &remote::handle_export_device_item),
    async_command("extract_archive", &archive::handle_extract_archive),
    sync_command("finalize_plugin_install", &plugins::handle_finalize_plugin_install),
    sync_command("finish_provider_operation", &operations::handle_finish_provider_operation),
    async_command("get_associated_file_icon", &fs::handle_get_associated_file_icon),
    async_command("get_bulk_metadata", &media::handle_get_bulk_metadata),
    async_command("get_commit_details", &viewers::handle_get_commit_details),
    sync_command("get_context_learning_stats", &context::handle_get_context_learning_stats),
    sync_command("get_context_suggestions", &context::handle_get_context_suggestions),
    async_command("get_decoded_image", &fs::handle_get_decoded_image),
    async_command("get_device_breadcrumbs", &remote::handle_get_device_breadcrumbs),
    async_command("get_device_stat", &remote::handle_get_device_stat),
    async_command("get_directory_content_type", &media::handle_get_directory_content_type),
    async_command("get_drive_details", &fs::handle_get_drive_details),
    async_command("get_drive_space", &fs::handle_get_drive_space),
    async_command("get_drive_stats", &fs::handle_get_drive_stats),
    async_command("get_drives", &fs::handle_get_drives),
    sync_command("get_external_drag_operation", &desktop::handle_get_external_drag_operation),
    async_command("get_file_metadata", &media::handle_get_file_metadata),
    async_command("get_file_size", &fs::handle_get_file_size),
    async_command("get_folder_artwork", &fs::handle_get_folder_artwork),
    async_command("get_git_branches", &viewers::handle_get_git_branches),
    async_command("get_git_diff", &viewers::handle_get_git_diff),
    async_command("get_git_history", &viewers::handle_get_git_history),
    async_command("get_git_status", &viewers::handle_get_git_status),
    async_command("get_image_dimensions", &fs::handle_get_image_dimensions),
    async_command("get_item_overlays", &portable_metadata::handle_get_item_overlays),
    async_command("get_local_call_activity", &context::handle_get_local_call_activity),
    async_command("get_local_pin_entries", &fs::handle_get_local_pin_entries),
    sync_command("get_monitor_work_areas", &app::window_services::handle_get_monitor_work_areas),
    async_command("get_portable_devices", &remote::handle_get_portable_devices),
    sync_command("get_secret_vault_status", &config::handle_get_secret_vault_status),
    async_command("get_sync_action_stats", &sync::handle_get_sync_action_stats),
    async_command("get_sync_execution_batch", &sync::handle_get_sync_execution_batch),
    async_command("get_sync_execution_results", &sync::handle_get_sync_execution_results),
    async_command("get_sync_page", &sync::handle_get_sync_page),
    sync_command("get_system_folders", &desktop::handle_get_system_folders),
    sync_command("get_system_root", &desktop::handle_get_system_root),
    async_command("get_system_thumbnail", &fs::handle_get_system_thumbnail),
    async_command("get_system_thumbnail_file", &fs::handle_get_system_thumbnail_file),
    async_command("get_watched_paths", &fs::handle_get_watched_paths),
    async_command("init_managed_root", &portable_metadata::handle_init_managed_root),
    async_command("inspect_delete_items", &copyplan::handle_inspect_delete_items),
    async_command("inspect_local_navigation_target", &fs::handle_inspect_local_navigation_target),
    async_command("inspect_metadata_transfer", &portable_metadata::handle_inspect_metadata_transfer),
    sync_command("inspect_plugin_draft", &plugins::handle_inspect_plugin_draft),
    sync_command("inspect_plugin_package", &plugins::handle_inspect_plugin_package),
    async_command("inspect_sqlite_viewer", &viewers::handle_inspect_sqlite_viewer),
    sync_command("install_plugin_author_skill", &plugins::handle_install_plugin_author_skill),
    async_command("install_tx_update", &config::handle_install_tx_update),
    sync_command("invalidate_local_copy_preflight_v2", &copyplan::handle_invalidate_local_copy_preflight_v2),
    async_command("invoke_shell_item_action", &desktop::handle_invoke_shell_item_action),
    sync_command("is_development_build", &handle_is_development_build),
    async_command("list_label_conflicts", &portable_metadata::handle_list_label_conflicts),
    async_command("list_label_workflow", &portable_metadata::handle_list_label_workflow),
    async_command("list_label_workflows", &portable_metadata::handle_list_label_workflows),
    async_command("list_metadata_recovery", &portable_metadata::handle_list_metadata_recovery),
    async_command("list_remote", &remote::handle_list_remote),
    sync_command("list_secret_keys", &config::handle_list_secret_keys),
    async_command("list_tags", &portable_metadata::handle_list_tags),
    async_command("load_player_playlist", &fs::handle_load_player_playlist),
    sync_command("load_secret", &config::handle_load_secret),
    sync_command("load_settings", &config::handle_load_settings),
    sync_command("lock_secret_vault", &config::handle_lock_secret_vault),
    sync_command("move_items", &copyplan::handle_move_items),
    async_command("move_items_v2", &handle_move_items_v2),
    async_command("open_archive_file", &app::handle_open_archive_file),
    async_command("open_external_target", &fs::handle_open_external_target),
    sync_command("open_file", &fs::handle_open_file),
    sync_command("open_with", &fs::handle_open_with),
    sync_command("open_with_player", &fs::handle_open_with_player),
    sync_command("pack_plugin", &plugins::handle_pack_plugin),
    async_command("path_exists", &fs::handle_path_exists),
    sync_command("pause_operation", &operations::handle_pause_operation),
    async_command("pin_media_stack", &portable_metadata::handle_pin_media_stack),
    sync_command("player_send_window_intent", &app::window_services::handle_player_send_window_intent),
    async_command("plugin_local_http_request", &plugins::handle_plugin_local_http_request),
    async_command("plugin_network_fetch", &plugins::handle_plugin_network_fetch),
    async_command("preflight_local_copy_v2", &copyplan::handle_preflight_local_copy_v2),
    async_command("prepare_metadata_operation", &portable_metadata::handle_prepare_metadata_operation),
    sync_command("queue_abandon_operation", &operations::handle_queue_abandon_operation),
    async_command("queue_claim_operation", &operations::handle_queue_claim_operation),
    async_command("queue_composite_operation", &operations::handle_queue_composite_operation),
    sync_command("queue_dismiss_failure", &operations::handle_queue_dismiss_failure),
    sync_command("queue_finish_operation", &operations::handle_queue_finish_operation),
    async_command("queue_local_operation", &operations::handle_queue_local_operation),
    sync_command("queue_move_operation", &operations::handle_queue_move_operation),
    sync_command("queue_prepare_child", &operations::handle_queue_prepare_child),
    async_command("queue_provider_operation", &operations::handle_queue_provider_operation),
    sync_command("queue_record_failure", &operations::handle_queue_record_failure),
    sync_command("queue_release_child", &operations::handle_queue_release_child),
    sync_command("queue_remove_operation", &operations::handle_queue_remove_operation),
    sync_command("queue_resolve_interrupted", &operations::handle_queue_resolve_interrupted),
    sync_command("queue_session_snapshot", &operations::handle_queue_session_snapshot),
    sync_command("quick_server_interfaces", &share::handle_quick_server_interfaces),
    async_command("quick_server_start", &share::handle_quick_server_start),
    async_command("quick_server_status", &share::handle_quick_server_status),
    async_command("quick_server_stop", &share::handle_quick_server_stop),
    async_command("quiesce_media_folders", &media::handle_quiesce_media_folders),
    sync_command("read_archive", &archive::handle_read_archive),
    async_command("read_archive_file", &archive::handle_read_archive_file),
    async_command("read_binary_file", &fs::handle_read_binary_file),
    async_command("read_branch_view", &fs::handle_read_branch_view),
    async_command("read_bytes_chunk", &fs::handle_read_bytes_chunk),
    async_command("read_directory", &fs::handle_read_directory),
    async_command("read_file_chunk", &fs::handle_read_file_chunk),
    async_command("read_geographic_file", &media::handle_read_geographic_file),
    async_command("read_player_audio_browser_page", &fs::handle_read_player_audio_browser_page),
    async_command("read_text_file", &fs::handle_read_text_file),
    sync_command("record_context_action", &context::handle_record_context_action),
    async_command("record_metadata_file_outcome", &portable_metadata::handle_record_metadata_file_outcome),
    async_command("recover_metadata_operation", &portable_metadata::handle_recover_metadata_operation),
    sync_command("register_operation", &operations::handle_register_operation),
    sync_command("register_viewer_resource", &viewers::handle_register_viewer_resource),
    async_command("remap_item_metadata", &portable_metadata::handle_remap_item_metadata),
    async_command("remote_delete", &remote::handle_remote_delete),
    async_command("remote_mkdir", &remote::handle_remote_mkdir),
    async_command("remote_read_file", &remote::handle_remote_read_file),
    async_command("remote_rename", &remote::handle_remote_rename),
    async_command("remote_write_file", &remote::handle_remote_write_file),
    sync_command("rename_item", &copyplan::handle_rename_item),
    sync_command("rename_item_v2", &fileops::handle_rename_item_v2),
    sync_command("reset_abort", &fs::handle_reset_abort),
    sync_command("resolve_archive_recovery", &archive::handle_resolve_archive_recovery),
    sync_command("resolve_config_recovery", &config::handle_resolve_config_recovery),
    async_command("resolve_label_conflict", &portable_metadata::handle_resolve_label_conflict),
    async_command("resolve_media_folder", &media::handle_resolve_media_folder),
    sync_command("resolve_shortcut", &desktop::handle_resolve_shortcut),
    sync_command("respond_operation_prompt", &operations::handle_respond_operation_prompt),
    sync_command("resume_operation", &operations::handle_resume_operation),
    async_command("retire_omitted_metadata", &portable_metadata::handle_retire_omitted_metadata),
    sync_command("rollback_plugin_install", &plugins::handle_rollback_plugin_install),
    async_command("save_checksum_manifest", &portable_metadata::handle_save_checksum_manifest),
    async_command("save_label_workflow", &portable_metadata::handle_save_label_workflow),
    async_command("save_settings", &config::handle_save_settings),
    async_command("scan_duplicate_media", &duplicates::handle_scan_duplicate_media),
    async_command("scan_folder_tree", &fs::handle_scan_folder_tree),
    sync_command("scan_local_plugins", &plugins::handle_scan_local_plugins),
    sync_command("scan_script_folders", &context::handle_scan_script_folders),
    async_command("search_files", &fs::handle_search_files),
    async_command("search_files_v2", &fs::handle_search_files_v2),
    async_command("set_item_label", &portable_metadata::handle_set_item_label),
    async_command("set_item_tags", &portable_metadata::handle_set_item_tags),
    async_command("set_minimize_to_tray", &app::window_services::handle_set_minimize_to_tray),
    async_command("set_sync_action_preset", &sync::handle_set_sync_action_preset),
    async_command("set_sync_action_range", &sync::handle_set_sync_action_range),
    async_command("set_sync_actions", &sync::handle_set_sync_actions),
    sync_command("set_window_transparency", &app::window_services::handle_set_window_transparency),
    sync_command("show_context_menu", &desktop::handle_show_context_menu),
    async_command("snapshot_metadata_root", &portable_metadata::handle_snapshot_metadata_root),
    sync_command("stage_plugin_draft_install", &plugins::handle_stage_plugin_draft_install),
    sync_command("stage_plugin_install", &plugins::handle_stage_plugin_install),
    sync_command("start_external_drag", &desktop::handle_start_external_drag),
    sync_command("start_sync_compare", &sync::handle_start_sync_compare),
    sync_command("store_secret", &config::handle_store_secret),
    async_command("test_archive", &archive::handle_test_archive),
    sync_command("uninstall_plugin", &plugins::handle_uninstall_plugin),
    sync_command("unlock_secret_vault", &config::handle_unlock_secret_vault),
    sync_command("unregister_viewer_resource", &viewers::handle_unregister_viewer_resource),
    async_command("unwatch_all", &fs::handle_unwatch_all),
    async_command("unwatch_directory", &fs::handle_unwatch_directory),
    async_command("update_player_windows_media_controls",
                  &desktop::handle_update_player_windows_media_controls),
    async_command("upsert_tag", &portable_metadata::handle_upsert_tag),
    async_command("validate_player_audio_browser_target", &fs::handle_validate_player_audio_browser_target),
    async_command("verify_checksum", &portable_metadata::handle_verify_checksum),
    sync_command("viewer_get_request", &viewers::handle_viewer_get_request),
    sync_command("viewer_player_message", &viewers::handle_viewer_player_message),
    sync_command("viewer_read_reply", &viewers::handle_viewer_read_reply),
    async_command("viewer_read_request", &viewers::handle_viewer_read_request),
    sync_command("viewer_save_image_copy", &viewers::handle_viewer_save_image_copy),
    sync_command("viewer_window_action", &viewers::handle_viewer_window_action),
    async_command("watch_directory", &fs::handle_watch_directory),
    async_command("write_binary_file", &fs::handle_write_binary_file),
};

// The shortest names, such as "app_ready" and "open_file", have 9 characters. No assertion guards
// this bound: a new command of 8 characters would compile and be indexed, yet the lookup would
// turn it away until this number is lowered.
constexpr std::size_t kShortestName = 9;
// Reached by "update_player_windows_media_controls" and "validate_player_audio_browser_target",
// both 36 characters long. This number sets the size of the index and of the search function
// array, so a longer command has to raise it. Forgetting that stops the build at the assertion on
// kIndex.
constexpr std::size_t kLongestName = 36;

// Runs at compile time over neighbouring pairs, which is enough because the order is transitive:
// if each name is below the next, the whole table is in order.
constexpr bool names_sorted() {
  for (std::size_t i = 1; i < std::size(kCommands); ++i) {
    // The comparison is strict, so two equal names fail as well and every command is listed once.
    // Order is by character code, where the underscore comes before the small letters:
    // "copy_item_as_v2" stands before "copy_items", and "get_drive_stats" before "get_drives". A
    // name that begins another one comes first, as "copy_items" does before "copy_items_v2".
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
// The count is written out by hand, so adding or dropping a command has to be confirmed here. A
// line lost in a merge would otherwise compile and only show when the command is called.
static_assert(std::size(kCommands) == 241);
// Lookup does not rely on the alphabetical order, since it goes by length and scans. What it gains
// from this check is uniqueness: with a name listed twice, the first entry would win and the
// second could never be reached.
static_assert(names_sorted());

// The table regrouped by name length: the entries of length n are
// by_length[first[n]] .. by_length[first[n + 1]].
struct LengthIndex {
  // Pointers into kCommands and not copies, so a found entry is the table's own. They are valid in
  // a constant expression and for the whole run because kCommands has static storage.
  std::array<const CommandEntry*, std::size(kCommands)> by_length{};
  // One slot for each length from 0 to 36, and one more for the end of the last group, 38 in all.
  // With 241 commands every position fits easily in 16 bits.
  std::array<std::uint16_t, kLongestName + 2> first{};
};

// A counting pass for each length: 37 passes over 241 entries, some 8,900 comparisons, all made by
// the compiler. The members' empty initialisers set both arrays to zero, so slots that are never
// written hold a null pointer or 0 and not an indeterminate value.
constexpr LengthIndex build_length_index() {
  LengthIndex index;
  // Serves both as the number of entries placed so far and as the next free slot, which is why its
  // value at the start of a pass is where that length's group begins.
  std::size_t next = 0;
  // Starts at 0 and not at the shortest name, so that every length has a valid start position and
  // the search functions for unused lengths can be built like the others.
  for (std::size_t length = 0; length <= kLongestName; ++length) {
    // Recorded before the group is filled. A length that no command has gets the same start as the
    // length after it, which makes its group empty. With nothing shorter than 9 characters,
    // first[0] to first[9] are all 0.
    index.first[length] = static_cast<std::uint16_t>(next);
    for (const auto& entry : kCommands) {
      // Within a group the entries keep the table's alphabetical order. The four names of 9
      // characters, "app_ready", "list_tags", "open_file" and "open_with", take slots 0 to 3, so
      // the group for length 10 starts at 4.
      if (entry.name.size() == length) index.by_length[next++] = &entry;
    }
  }
  // Closes the last group, so that the search for the longest names can read first[N + 1] like
  // every other. The two names of 36 characters occupy slots 239 and 240, and this end mark is
  // 241.
  index.first[kLongestName + 1] = static_cast<std::uint16_t>(next);
  return index;
}

// Being constexpr, the index is part of the program image. It is usable from any static
// initialiser and cannot be seen half-built.
constexpr LengthIndex kIndex = build_length_index();
// An entry whose name is longer than kLongestName matches no pass and is left out of the index.
// The end mark then falls short of the table size and the build stops here, where the lookup would
// otherwise fail to find that command.
static_assert(kIndex.first[kLongestName + 1] == std::size(kCommands));

// Searches the group of names that are exactly N characters long. The caller must pass at least N
// readable characters; a terminating zero is not needed, as none is read. Only find_command's
// choice by size makes this hold, so these functions should not be called with a name of another
// length.
template <std::size_t N>
const CommandEntry* find_of_length(const char* name) {
  // Both bounds are known to the compiler. An empty group has equal bounds, so the loop body does
  // not run and the result is null. A plain scan is enough here because each group holds just a
  // part of the 241 commands.
  for (std::size_t i = kIndex.first[N]; i < kIndex.first[N + 1]; ++i) {
    // A fixed-size memcmp compiles to a few word comparisons.
    if (std::memcmp(kIndex.by_length[i]->name.data(), name, N) == 0) return kIndex.by_length[i];
  }
  // No name of this length matched. The comparison is by bytes, so a name that differs in case
  // ends here too.
  return nullptr;
}

using Finder = const CommandEntry* (*)(const char*);

// Turns the number sequence 0, 1, 2 and so on into a list of functions, one instance of the search
// template for each number. The array type takes its size from the same pack, so the two cannot
// disagree.
template <std::size_t... N>
constexpr std::array<Finder, sizeof...(N)> make_finders(std::index_sequence<N...>) {
  // The pack expands in order, so the function at position n searches for names of length n. The
  // lookup depends on that match between position and length.
  return {&find_of_length<N>...};
}

// The added one is for length 0: the sequence has 37 numbers, 0 to 36, and so
// kFinders[kLongestName] is the last element.
constexpr auto kFinders = make_finders(std::make_index_sequence<kLongestName + 1>{});

}  // namespace

// Hands out a view of the static table without copying it, in alphabetical order. The view and
// pointers taken from it stay valid for the whole run.
std::span<const CommandEntry> command_table() { return kCommands; }

// Finds the entry whose name equals the given one exactly, or returns null for an unknown command.
// The result points into the static table, so the caller neither owns nor frees it, and the name
// passed in may go away afterwards.
const CommandEntry* find_command(std::string_view name) {
  // This test has to come before the array access: kFinders ends at index 36, so a name of 40
  // characters would read past it. Names that are too short, the empty one included, are turned
  // away without any comparison.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // The size picks the function and thereby guarantees the N characters that it reads. "open_file"
  // has 9, so kFinders[9] compares slots 0, 1 and 2 and returns the entry in slot 2. "open_fill"
  // goes the same way, matches none of the four names and gives null.
  return kFinders[name.size()](name.data());
}

}  // namespace tx::app
