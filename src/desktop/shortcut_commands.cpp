/*
 * Bridges the two shortcut commands to the shortcut functions: path arguments are read first, a
 * failed Result becomes a CommandError with the same text, and a reply is sent only on success.
 */
#include "desktop/shortcut_commands.h"

#include "desktop/shortcuts.h"

namespace tx::desktop {

void handle_create_shortcut(core::Call& call) {
  const std::string target = call.path_arg("target");
  const std::string shortcut_path = call.path_arg("shortcutPath");
  const Result<void> created = create_shortcut(target, shortcut_path);
  if (!created) throw CommandError(created.error().text());
  call.reply_null();
}

void handle_resolve_shortcut(core::Call& call) {
  const Result<records::ShortcutTarget> resolved = resolve_shortcut(call.path_arg("shortcutPath"));
  if (!resolved) throw CommandError(resolved.error().text());
  call.reply(*resolved);
}

}  // namespace tx::desktop
