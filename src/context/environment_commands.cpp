/*
 * Connects the project tools to the command interface. The microphone probe and project detection
 * run as blocking work that the handler awaits, while the script scan and the terminal start run
 * directly in the handler. The awaiting handlers take the call by value, so it lives in the
 * coroutine's frame until the reply is sent.
 */
#include "context/environment_commands.h"

#include "context/call_activity.h"
#include "context/project_environment.h"
#include "context/pulse_audio_probe.h"
#include "context/script_folders.h"
#include "core/command_error.h"

// The blocking work captures the handler's locals by reference: the handler's
// frame outlives the awaited call.
namespace tx::context {

core::Task<void> handle_get_local_call_activity(core::Call call) {
  if (call.window() != "main") throw CommandError("Call detection is restricted to the main window");
  // Holds an error until the probe's result replaces it. A probe that throws ends in the same
  // error text, so the exception does not leave the handler.
  Result<CallActivity> activity = fail_text(ErrorKind::Other, "Call activity probe failed");
  try {
    activity = co_await call.app().runtime().blocking([] {
      const auto probe = make_pulse_audio_probe();
      return collect_call_activity(*probe);
    });
  } catch (const std::exception&) {
    activity = fail_text(ErrorKind::Other, "Call activity probe failed");
  }
  call.reply(value_or_fail(std::move(activity)));
}

core::Task<void> handle_detect_environment(core::Call call) {
  const auto path = call.path_arg("path");
  const auto environment =
      co_await call.app().runtime().blocking([&] { return detect_environment(path); });
  call.reply(environment);
}

void handle_scan_script_folders(core::Call& call) {
  const auto roots = call.path_list_arg("paths");
  call.reply(scan_script_folders(roots));
}

void handle_execute_terminal_command(core::Call& call) {
  const auto command = call.path_arg("command");
  const auto args = call.arg<std::vector<std::string>>("args");
  const auto cwd = call.path_arg("cwd");
  succeeded_or_fail(execute_terminal_command(command, args, cwd));
  call.reply_null();
}

}  // namespace tx::context
