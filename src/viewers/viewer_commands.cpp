/*
 * Connects the viewer commands to the functions that carry them out, handing over the calling
 * window's label from the call itself, not from an argument, as the caller to be judged. A broker
 * request spans three handlers: the read request suspends, "main" takes the parked request with
 * the get request, and the read reply delivers the answer that resumes the first. The
 * registrations and parked requests behind these calls are reached through the ViewerSecurity in
 * the app's state.
 */
#include "viewers/viewer_commands.h"

#include <cstdint>
#include <vector>

#include "viewers/viewer_broker.h"
#include "viewers/viewer_image_copy.h"
#include "viewers/viewer_security.h"
#include "viewers/viewer_window_actions.h"

namespace tx::viewers {

void handle_register_viewer_resource(core::Call& call) {
  auto label = call.arg<std::string>("label");
  auto path = call.arg<std::string>("path");
  const bool directory = call.arg<bool>("directory");
  // The label argument names the window being registered; call.window() is the one asking, passed
  // separately so the two cannot be confused.
  succeeded_or_fail(register_viewer_resource(call.state<ViewerSecurity>(), call.window(),
                                             std::move(label), std::move(path), directory));
  call.reply_null();
}

void handle_unregister_viewer_resource(core::Call& call) {
  const auto label = call.arg<std::string>("label");
  succeeded_or_fail(unregister_viewer_resource(call.state<ViewerSecurity>(), call.window(), label));
  call.reply_null();
}

// Takes the call by value, unlike the other handlers: the coroutine frame then owns it, and it can
// still reply after the suspension.
core::Task<void> handle_viewer_read_request(core::Call call) {
  auto request = call.arg<ViewerRequest>("request");
  core::App& app = call.app();
  // Made before the await: GCC 12 destroys temporaries of an awaited expression twice.
  auto asking = ask_main_window(app.state<ViewerSecurity>(), app.shell(),
                                app.runtime().io().get_executor(), std::string(call.window()),
                                std::move(request), kViewerAnswerLimit);
  auto answer = co_await std::move(asking);
  call.reply_json(value_or_fail(std::move(answer)));
}

void handle_viewer_get_request(core::Call& call) {
  const auto id = call.arg<std::string>("id");
  call.reply(value_or_fail(claim_viewer_request(call.state<ViewerSecurity>(), call.window(), id)));
}

void handle_viewer_read_reply(core::Call& call) {
  const auto id = call.arg<std::string>("id");
  // Read as optionals because a reply may carry just one of the two, or neither.
  auto value = call.optional_arg<json::Value>("value");
  auto error = call.optional_arg<std::string>("error");
  succeeded_or_fail(answer_viewer_request(call.state<ViewerSecurity>(), call.window(), id,
                                          std::move(value), std::move(error)));
  call.reply_null();
}

void handle_viewer_window_action(core::Call& call) {
  const auto action = call.arg<std::string>("action");
  const auto value = call.arg<json::Value>("value");
  succeeded_or_fail(perform_viewer_window_action(call.app().shell(), call.window(), action, value));
  call.reply_null();
}

void handle_viewer_player_message(core::Call& call) {
  const auto message = call.arg<json::Value>("message");
  succeeded_or_fail(relay_viewer_player_message(call.state<ViewerSecurity>(), call.app().shell(),
                                                call.window(), message));
  call.reply_null();
}

void handle_viewer_save_image_copy(core::Call& call) {
  const auto source_path = call.arg<std::string>("sourcePath");
  const auto path = call.arg<std::string>("path");
  // This vector must outlive the save, which takes only a span over its bytes.
  const auto content = call.arg<std::vector<std::uint8_t>>("content");
  succeeded_or_fail(save_viewer_image_copy(call.state<ViewerSecurity>(), call.window(), source_path,
                                           path, content));
  call.reply_null();
}

}  // namespace tx::viewers
