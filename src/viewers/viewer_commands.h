// The viewer windows' commands: registrations, the request broker, window
// actions, player messages and image copies. Each handler reads its
// arguments, runs one named function and replies; paths are read as text so
// the viewer rules answer a NUL with their own texts.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::viewers {

// register_viewer_resource(label, path, directory) -> null
void handle_register_viewer_resource(core::Call& call);
// unregister_viewer_resource(label) -> null
void handle_unregister_viewer_resource(core::Call& call);
// viewer_read_request(request) -> the main window's answer, after at most 60 s
core::Task<void> handle_viewer_read_request(core::Call call);
// viewer_get_request(id) -> {"command", "args"}
void handle_viewer_get_request(core::Call& call);
// viewer_read_reply(id, value?, error?) -> null
void handle_viewer_read_reply(core::Call& call);
// viewer_window_action(action, value) -> null
void handle_viewer_window_action(core::Call& call);
// viewer_player_message(message) -> null
void handle_viewer_player_message(core::Call& call);
// viewer_save_image_copy(sourcePath, path, content) -> null
void handle_viewer_save_image_copy(core::Call& call);

}  // namespace tx::viewers
