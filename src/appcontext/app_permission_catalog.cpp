/*
 * Turns fixed lists of command names into the application's permission catalog. The full list
 * yields an allow and a deny record per name. The group for the main window is derived from that
 * list by leaving out a short exclusion list, while the group for the viewer windows is copied
 * from a list of its own. The records go into one catalog keyed by identifier, and the full list
 * is also handed out as a read-only view to callers that need the vocabulary itself.
 */
#include "appcontext/app_permission_catalog.h"

#include <algorithm>
#include <iterator>

#include "appcontext/catalog_building.h"

namespace tx::appcontext {
namespace {

// clang-format off
// Kept in byte order: the catalog and the dispatcher's cross-check rely on it.
constexpr std::string_view kAppCommandNames[] = {
    "abandon_app_close", "abort_calculation", "advance_item_label", "app_close_status",
    "app_heartbeat", "app_ready", "archive_copy", "archive_delete", "archive_mkdir", "archive_move",
    "archive_recovery_issues", "authenticate_network_share", "begin_app_close",
    "begin_geographic_session", "begin_provider_operation", "calculate_folder_size",
    "cancel_local_copy_preflight_v2", "cancel_media_folder", "cancel_operation",
    "cancel_sync_compare", "catalog_plugin_cleanup", "catalog_plugin_download",
    "catalog_plugin_image", "catalog_plugin_index", "catalog_plugin_release",
    "checkpoint_provider_operation", "clear_context_learning", "clear_secret_vault",
    "close_sync_session", "commit_app_close", "commit_plugin_install", "compute_checksums",
    "config_recovery_issues", "configure_secret_vault", "connect_remote", "copy_item_as_v2",
    "copy_items", "copy_items_v2", "create_archive", "create_folder", "create_player_playlist",
    "create_shortcut", "debug_create_long_path", "debug_create_zip64", "delete_items",
    "delete_items_v2", "delete_provider_local_sources", "delete_secret", "detect_environment",
    "detect_git_repository", "detect_managed_root", "detect_plugin_author_skill_targets",
    "detect_search_providers", "device_copy_items_v2", "device_create_folder",
    "device_delete_items_v2", "device_move_items_v2", "device_rename_item_v2", "discard_tx_update",
    "disconnect_remote", "download_tx_update", "duplicate_item_v2", "end_geographic_session",
    "end_locking_process", "enumerate_device_path", "enumerate_network", "enumerate_server_shares",
    "execute_sync_session", "execute_terminal_command", "expand_windows_path_input",
    "export_device_item", "extract_archive", "finalize_plugin_install", "finish_provider_operation",
    "get_associated_file_icon", "get_bulk_metadata", "get_commit_details",
    "get_context_learning_stats", "get_context_suggestions", "get_decoded_image",
    "get_device_breadcrumbs", "get_device_stat", "get_directory_content_type", "get_drive_details",
    "get_drive_space", "get_drive_stats", "get_drives", "get_external_drag_operation",
    "get_file_metadata", "get_file_size", "get_folder_artwork", "get_git_branches", "get_git_diff",
    "get_git_history", "get_git_status", "get_image_dimensions", "get_item_overlays",
    "get_local_call_activity", "get_local_pin_entries", "get_monitor_work_areas",
    "get_portable_devices", "get_secret_vault_status", "get_sync_action_stats",
    "get_sync_execution_batch", "get_sync_execution_results", "get_sync_page", "get_system_folders",
    "get_system_root", "get_system_thumbnail", "get_system_thumbnail_file", "get_watched_paths",
    "init_managed_root", "inspect_delete_items", "inspect_local_navigation_target",
    "inspect_metadata_transfer", "inspect_plugin_draft", "inspect_plugin_package",
    "inspect_sqlite_viewer", "install_plugin_author_skill", "install_tx_update",
    "invalidate_local_copy_preflight_v2", "invoke_shell_item_action", "is_development_build",
    "list_label_conflicts", "list_label_workflow", "list_label_workflows", "list_metadata_recovery",
    "list_remote", "list_secret_keys", "list_tags", "load_player_playlist", "load_secret",
    "load_settings", "lock_secret_vault", "move_items", "move_items_v2", "open_archive_file",
    "open_external_target", "open_file", "open_with", "open_with_player", "pack_plugin",
    "path_exists", "pause_operation", "pin_media_stack", "player_send_window_intent",
    "plugin_local_http_request", "plugin_network_fetch", "preflight_local_copy_v2",
    "prepare_metadata_operation", "queue_abandon_operation", "queue_claim_operation",
    "queue_composite_operation", "queue_dismiss_failure", "queue_finish_operation",
    "queue_local_operation", "queue_move_operation", "queue_prepare_child",
    "queue_provider_operation", "queue_record_failure", "queue_release_child",
    "queue_remove_operation", "queue_resolve_interrupted", "queue_session_snapshot",
    "quick_server_interfaces", "quick_server_start", "quick_server_status", "quick_server_stop",
    "quiesce_media_folders", "read_archive", "read_archive_file", "read_binary_file",
    "read_branch_view", "read_bytes_chunk", "read_directory", "read_file_chunk",
    "read_geographic_file", "read_player_audio_browser_page", "read_text_file",
    "record_context_action", "record_metadata_file_outcome", "recover_metadata_operation",
    "register_operation", "register_viewer_resource", "remap_item_metadata", "remote_delete",
    "remote_mkdir", "remote_read_file", "remote_rename", "remote_write_file", "rename_item",
    "rename_item_v2", "reset_abort", "resolve_archive_recovery", "resolve_config_recovery",
    "resolve_label_conflict", "resolve_media_folder", "resolve_shortcut",
    "respond_operation_prompt", "resume_operation", "retire_omitted_metadata",
    "rollback_plugin_install", "save_checksum_manifest", "save_label_workflow", "save_settings",
    "scan_duplicate_media", "scan_folder_tree", "scan_local_plugins", "scan_script_folders",
    "search_files", "search_files_v2", "set_item_label", "set_item_tags", "set_minimize_to_tray",
    "set_sync_action_preset", "set_sync_action_range", "set_sync_actions",
    "set_window_transparency", "show_context_menu", "snapshot_metadata_root",
    "stage_plugin_draft_install", "stage_plugin_install", "start_external_drag",
    "start_sync_compare", "store_secret", "test_archive", "uninstall_plugin", "unlock_secret_vault",
    "unregister_viewer_resource", "unwatch_all", "unwatch_directory",
    "update_player_windows_media_controls", "upsert_tag", "validate_player_audio_browser_target",
    "verify_checksum", "viewer_get_request", "viewer_player_message", "viewer_read_reply",
    "viewer_read_request", "viewer_save_image_copy", "viewer_window_action", "watch_directory",
    "write_binary_file",
};

// Left out of "main-commands": the viewer-only commands are the viewers' side
// of the broker, and the main window is given the media-controls update on its
// own, outside the group.
constexpr std::string_view kOutsideMainCommands[] = {
    "update_player_windows_media_controls", "viewer_player_message", "viewer_read_request",
    "viewer_save_image_copy", "viewer_window_action",
};

// Written out by hand, so a new viewer command has to be added here and, to keep it from the main
// window, to kOutsideMainCommands as well. The two lists overlap but are not equal: load_settings
// and save_settings appear here and not there, so both groups allow them, while viewer_get_request
// and viewer_read_reply are in neither and so belong to the main window's group.
constexpr std::string_view kViewerCommands[] = {
    "viewer_read_request", "viewer_save_image_copy", "load_settings", "save_settings",
    "viewer_window_action", "viewer_player_message",
};
// clang-format on

PermissionRecord grouped_permission(std::string_view identifier,
                                    std::vector<std::string> allowed_commands) {
  // Sets the identifier and the allowed commands and nothing else, so a grouped record names no
  // denied command. The list is taken by value and moved, which spares a second copy of its
  // strings.
  return PermissionRecord{.identifier = std::string(identifier),
                          .allowed_commands = std::move(allowed_commands)};
}

// Filters the full list by exact name and keeps its byte order. A command added to
// kAppCommandNames lands in the main window's group unless it is also named in
// kOutsideMainCommands. For example, viewer_get_request equals no excluded name and is kept, while
// viewer_read_request equals one and is dropped.
std::vector<std::string> main_window_commands() {
  std::vector<std::string> commands;
  for (std::string_view command : kAppCommandNames) {
    // An excluded name that is misspelled matches nothing and raises no error; the command it was
    // meant for would stay in the group.
    if (std::ranges::find(kOutsideMainCommands, command) == std::end(kOutsideMainCommands)) {
      commands.emplace_back(command);
    }
  }
  return commands;
}

}  // namespace

// The view points at a constant array with static storage, so it stays valid for the life of the
// program and callers need not copy it.
std::span<const std::string_view> app_command_names() { return kAppCommandNames; }

// Depends on nothing but the constant lists, so each call builds an equal catalog from scratch. No
// default set is assigned here, unlike in build_fs_permission_catalog.
PermissionCatalog build_app_permission_catalog() {
  PermissionCatalog catalog;
  for (std::string_view command : kAppCommandNames)
    insert_permission(catalog, allow_permission(command));
  // The deny records can sit beside the allow records because they are built with identifiers of
  // their own; under an equal identifier, insert_permission would let the later record replace the
  // earlier one.
  for (std::string_view command : kAppCommandNames)
    insert_permission(catalog, deny_permission(command));
  // The identifier comes from the header's constant, so code that refers to the group can share
  // one spelling with the catalog.
  insert_permission(catalog, grouped_permission(kMainCommandsIdentifier, main_window_commands()));
  // The list is copied as written, without a check that its names also occur in kAppCommandNames.
  insert_permission(catalog,
                    grouped_permission(kViewerCommandsIdentifier, to_strings(kViewerCommands)));
  return catalog;
}

}  // namespace tx::appcontext
