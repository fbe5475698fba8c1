/*
 * Carries out window and tray commands for the interface, turning a failed result into a
 * CommandError and replying only on success. Changing the backdrop or the tray is reserved for the
 * main window. The tray handler is a coroutine because its work must run on the main thread and
 * its outcome decides the reply.
 */
#include "app/window_services/window_commands.h"

#include "core/main_thread_call.h"
#include "desktop/monitor_work_areas.h"
#include "desktop/tray_state.h"
#include "json/utf8.h"

namespace tx::app::window_services {
using core::App;
using core::Call;
using core::Task;
using core::run_on_main_thread;

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kPlayerWindow = "player";
constexpr std::size_t kMaxTrayLabelBytes = 256;

}  // namespace

bool is_valid_tray_label(std::string_view label) {
  // The UTF-8 check has to precede the scan, which relies on 0xC2 being a lead byte followed by
  // its second byte. For example, U+0085 is C2 85 and fails, while U+00A9 is C2 A9 and passes.
  if (label.empty() || label.size() > kMaxTrayLabelBytes || !json::is_valid_utf8(label))
    return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // Without the cast, a signed char would make the bytes of non-ASCII characters negative, hence
    // below 0x20, and a label such as "Öffnen" would be refused.
    const auto byte = static_cast<unsigned char>(label[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are the only characters of two bytes led by 0xC2
    // whose second byte stays below 0xA0.
    if (byte == 0xC2 && i + 1 < label.size() && static_cast<unsigned char>(label[i + 1]) < 0xA0)
      return false;
  }
  return true;
}

Result<void> apply_window_effects(shell::Shell& shell, std::string_view calling_window,
                                  bool enabled, bool player_content_only) {
  if (calling_window != kMainWindow)
    return fail_text(ErrorKind::Denied,
                     "Window transparency is controlled only by the main application window.");
  for (const std::string_view label : {kMainWindow, kPlayerWindow}) {
    if (!shell.has_window(label)) continue;
    // With both flags true, "main" gets the tint and "player" is cleared. With enabled false both
    // are cleared, whatever the other flag says.
    const bool clear = !enabled || (label == kPlayerWindow && player_content_only);
    const auto tint = clear ? std::nullopt : std::optional<shell::Rgba>(kAcrylicTint);
    TX_TRY(shell.set_window_backdrop(label, tint));
  }
  return {};
}

void handle_get_monitor_work_areas(Call& call) {
  auto areas = desktop::list_monitor_work_areas(call.app().shell());
  if (!areas) throw CommandError(areas.error().text());
  call.reply(*areas);
}

void handle_set_window_transparency(Call& call) {
  const bool enabled = call.arg<bool>("enabled");
  const bool player_content_only = call.optional_arg<bool>("playerContentOnly").value_or(false);
  const Result<void> applied =
      apply_window_effects(call.app().shell(), call.window(), enabled, player_content_only);
  if (!applied) throw CommandError(applied.error().text());
  call.reply_null();
}

// The call is taken by value so that the coroutine frame owns it; a reference could dangle once
// the handler suspends.
Task<void> handle_set_minimize_to_tray(Call call) {
  const bool enabled = call.arg<bool>("enabled");
  desktop::TrayLabels labels{call.arg<std::string>("openLabel"), call.arg<std::string>("exitLabel")};
  if (call.window() != kMainWindow)
    throw CommandError("Only the main window can configure the tray");
  // Both labels are checked even when enabled is false, so switching the tray off needs valid
  // texts too.
  if (!is_valid_tray_label(labels.open) || !is_valid_tray_label(labels.exit))
    throw CommandError("Invalid tray menu labels");
  App& app = call.app();
  // The icon and its menu belong to the main thread. The work is a named
  // local: GCC 12 mishandles lambda temporaries inside co_await expressions.
  std::function<Result<void>()> apply = [&app, enabled, labels = std::move(labels)] {
    return desktop::apply_tray_configuration(app, enabled, labels);
  };
  // The handler resumes with the result of apply, so a tray failure is reported as an error and
  // not answered with null.
  const Result<void> applied = co_await run_on_main_thread(app.shell(), std::move(apply));
  if (!applied) throw CommandError(applied.error().text());
  call.reply_null();
}

}  // namespace tx::app::window_services
