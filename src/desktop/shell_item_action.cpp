/*
 * Carries out one clipboard, open-with or properties action on selected paths. The command handler
 * reads the arguments, checks that the window exists and moves the work to a blocking thread,
 * where everything is validated before the shell is touched. Failures travel as Results with
 * user-facing texts, and the handler turns them into CommandErrors at the end. Validation looks at
 * the file system, so its answer holds only for that moment.
 */
#include "desktop/shell_item_action.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/app.h"
#include "core/command_error.h"
#include "core/runtime.h"
#include "desktop/item_properties.h"
#include "shell/shell.h"
#include "shell/shell_errors.h"

namespace tx::desktop {
namespace {

std::unexpected<Error> refuse(std::string text) {
  return fail_text(ErrorKind::Invalid, std::move(text));
}

Result<ShellItemAction> action_named(std::string_view name) {
  if (name == "copy") return ShellItemAction::Copy;
  if (name == "cut") return ShellItemAction::Cut;
  if (name == "open_with") return ShellItemAction::OpenWith;
  if (name == "properties") return ShellItemAction::Properties;
  return refuse(fmt::format("Unsupported shell item action: {}", name));
}

// The cheap text checks run before stat. The NUL check has to come first, because c_str() would
// end at the NUL and stat would then look at a shorter path than the one given.
Result<void> check_path(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos)
    return refuse("Shell action paths must not be empty or contain NUL characters");
  if (utf16_length(path) > kMaxShellActionPathUnits)
    return refuse("A selected path exceeds the Windows path limit");
  if (path.front() != '/') return refuse(fmt::format("Shell action path is not absolute: {}", path));
  // stat follows links, so a link whose target is gone is reported as not existing.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail_text(ErrorKind::NotFound, fmt::format("Shell action path does not exist: {}", path));
  return {};
}

// Needs at least one path, since it calls front(); validate_shell_item_action refuses an empty
// list first. Copy has no rule of its own.
Result<void> check_action_rule(ShellItemAction action, const std::vector<std::string>& paths) {
  if (action == ShellItemAction::OpenWith) {
    if (paths.size() > 1) return refuse("Open with requires exactly one selected file");
    struct stat info {};
    if (::stat(paths.front().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      return refuse("Open with requires a file");
  }
  // A single item skips the folder comparison. That lets "/" through on its own, although it has
  // no parent folder to compare.
  if ((action == ShellItemAction::Cut || action == ShellItemAction::Properties) &&
      paths.size() > 1) {
    for (const std::string& path : paths) {
      if (!paths_share_parent_folder(paths.front(), path))
        return refuse("This shell action requires selected items from the same folder");
    }
  }
  return {};
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "/" or a text without a slash
// gives an empty view.
std::string_view parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return {};
  return path.substr(0, slash == 0 ? 1 : slash);
}

// Keeps the kind of the cause and puts its text into form. fmt::runtime is needed because the
// format is a parameter, not a compile-time constant.
std::unexpected<Error> failed_as(std::string_view form, const Error& cause) {
  return fail_text(cause.kind(), fmt::format(fmt::runtime(form), cause.text()));
}

}  // namespace

// Counts lead bytes and skips continuation bytes (10xxxxxx). For "a", U+00E9 and U+1F600 the 1 + 2
// + 4 = 7 bytes give 1 + 1 + 2 = 4 units.
std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // one per character…
    if (byte >= 0xF0) ++units;           // …two beyond the Basic Multilingual Plane
  }
  return units;
}

bool paths_share_parent_folder(std::string_view first, std::string_view second) {
  const std::string_view a = parent_folder(first);
  // The empty check keeps two paths without a parent, such as "/" and "/", from counting as
  // neighbours.
  return !a.empty() && a == parent_folder(second);
}

Result<ShellItemAction> validate_shell_item_action(std::string_view action_name,
                                                   const std::vector<std::string>& paths) {
  const ShellItemAction action = TX_TRY(action_named(action_name));
  if (paths.empty()) return refuse("No path was provided for the shell action");
  if (paths.size() > kMaxShellActionPaths) {
    return refuse(
        fmt::format("Shell actions support at most {} selected items", kMaxShellActionPaths));
  }
  // Stops at the first bad path, so the error names that one even when later paths are bad too.
  for (const std::string& path : paths) TX_TRY(check_path(path));
  TX_TRY(check_action_rule(action, paths));
  return action;
}

Result<void> run_shell_item_action(shell::Shell& shell, std::string_view window,
                                   const std::vector<std::string>& paths,
                                   std::string_view action_name) {
  const ShellItemAction action = TX_TRY(validate_shell_item_action(action_name, paths));
  switch (action) {
    case ShellItemAction::Copy:
    case ShellItemAction::Cut: {
      const auto effect = action == ShellItemAction::Cut ? shell::ClipboardEffect::Move
                                                         : shell::ClipboardEffect::Copy;
      if (auto set = shell.set_file_clipboard(window, paths, effect); !set)
        return failed_as("OpenClipboard failed: {}", set.error());
      return {};
    }
    case ShellItemAction::OpenWith:
      // front() is the whole selection here, because validation allows just one path for this
      // action.
      if (auto shown = shell.show_open_with_chooser(window, paths.front()); !shown)
        return failed_as("Shell action failed: {}", shown.error());
      return {};
    case ShellItemAction::Properties:
      if (auto shown = show_item_properties(paths); !shown) {
        return failed_as(paths.size() == 1 ? "Windows properties failed: {}"
                                           : "Windows combined properties failed: {}",
                         shown.error());
      }
      return {};
  }
  // Reached only by a value outside the four enumerators.
  return {};
}

core::Task<void> handle_invoke_shell_item_action(core::Call call) {
  const auto paths = call.arg<std::vector<std::string>>("paths");
  const auto action = call.arg<std::string>("action");
  const std::string window(call.window());
  core::App& app = call.app();
  if (!app.shell().has_window(window)) throw CommandError(shell::window_not_found(window).text());
  Result<void> done;
  try {
    // The lambda may capture by reference: the arguments are locals of the coroutine, which stays
    // suspended here until the blocking work is over.
    done = co_await app.runtime().blocking(
        [&] { return run_shell_item_action(app.shell(), window, paths, action); });
  } catch (const std::exception& failure) {
    // Only exceptions land here. An ordinary refusal or shell failure comes back in done and keeps
    // its own text.
    throw CommandError(fmt::format("Shell action task failed: {}", failure.what()));
  }
  if (!done) throw CommandError(done.error().text());
  call.reply_null();
}

}  // namespace tx::desktop
