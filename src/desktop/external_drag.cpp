/*
 * Starts a drag of local files out of a window and reports what came of it. run_external_drag
 * turns the operation word into one effect, trims and checks the paths, lets the shell run the
 * drag, and turns the resulting effect back into a word. The second command only maps the modifier
 * keys held to such a word and starts nothing. No state is kept between calls.
 */
#include "desktop/external_drag.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "shell/shell.h"
#include "shell/shell_errors.h"

namespace tx::desktop {
namespace {

std::unexpected<Error> refuse_drag(std::string text) {
  return fail_text(ErrorKind::Invalid, std::move(text));
}

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Unicode white space beyond ASCII that may lead or trail a pasted path:
// NO-BREAK SPACE, the spaces U+2000 to U+200A, and the line separators.
std::size_t white_space_length(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  if (is_white_space(at_end ? text.back() : text.front())) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const std::string_view space : kWide) {
    // Whole encoded sequences are compared, so the size returned does not split a character;
    // NO-BREAK SPACE, for instance, gives 2.
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Each pass removes one white space character, so mixed runs go too. The result is a view into the
// caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
  while (const std::size_t n = white_space_length(text, false)) text.remove_prefix(n);
  while (const std::size_t n = white_space_length(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace

// The bits are tested in a fixed order and the first match names the result: 3, copy together with
// move, gives "move", while 8 matches no bit and gives "effect(8)".
std::string drop_effect_name(std::uint32_t effect) {
  if (effect & kDropEffectMove) return "move";
  if (effect & kDropEffectLink) return "shortcut";
  if (effect & kDropEffectCopy) return "copy";
  if (effect == 0) return "none";
  return fmt::format("effect({})", effect);
}

// Accepts each word drag_operation_for_keys can return, so that answer can be passed back as the
// operation. The match is exact: "Copy" is refused.
Result<std::uint32_t> drag_effect_for_operation(std::string_view operation) {
  if (operation.empty() || operation == "copy") return kDropEffectCopy;
  if (operation == "move") return kDropEffectMove;
  if (operation == "link" || operation == "shortcut") return kDropEffectLink;
  return refuse_drag(fmt::format("Unsupported external drag operation: {}", operation));
}

Result<std::vector<std::string>> prepare_drag_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> dragged;
  dragged.reserve(paths.size());
  // One bad path refuses the whole drag. The messages quote the path as received, before trimming.
  for (const std::string& received : paths) {
    const std::string_view path = trim(received);
    if (path.empty()) return refuse_drag("Cannot drag an empty path.");
    if (path.front() != '/')
      return refuse_drag(fmt::format("External drag path is not absolute: {}", received));
    struct stat info {};
    // c_str() ends at the first NUL, so without the search a path with one inside would be tested
    // as its shorter front part. stat follows links, so a dangling link counts as missing.
    if (path.find('\0') != std::string_view::npos || ::stat(std::string(path).c_str(), &info) != 0) {
      return fail_text(ErrorKind::NotFound,
                       fmt::format("External drag path does not exist: {}", received));
    }
    dragged.emplace_back(path);
  }
  return dragged;
}

std::string_view drag_operation_for_keys(shell::ModifierKeys keys) {
  // Shift alone moves, Control alone or no key copies, and Control with Shift makes a shortcut;
  // Alt overrides the other two.
  if (keys.alt || (keys.control && keys.shift)) return "shortcut";
  if (keys.shift && !keys.control) return "move";
  return "copy";
}

Result<std::string> run_external_drag(shell::Shell& shell, std::string_view window,
                                      const std::vector<std::string>& paths,
                                      std::string_view operation) {
  if (paths.empty()) return refuse_drag("No paths were provided for external drag.");
  // The operation is checked before the paths, so when both are wrong the operation is the error
  // reported.
  const std::uint32_t effect = TX_TRY(drag_effect_for_operation(operation));
  const std::vector<std::string> dragged = TX_TRY(prepare_drag_paths(paths));
  const auto chosen = shell.drag_files_out(window, dragged, effect);
  // The drag loop's failure keeps the other system's form: the call and an
  // unspecified failure code.
  if (!chosen) return fail_text(chosen.error().kind(), "SHDoDragDrop failed: 0x80004005");
  return drop_effect_name(*chosen);
}

void handle_start_external_drag(core::Call& call) {
  const auto paths = call.arg<std::vector<std::string>>("paths");
  const std::string operation = call.optional_arg<std::string>("operation").value_or("copy");
  const std::string window(call.window());
  shell::Shell& shell = call.app().shell();
  if (!shell.has_window(window)) throw CommandError(shell::window_not_found(window).text());
  const Result<std::string> result = run_external_drag(shell, window, paths, operation);
  if (!result) throw CommandError(result.error().text());
  call.reply(*result);
}

void handle_get_external_drag_operation(core::Call& call) {
  // Without a display no key can be held.
  const Result<shell::ModifierKeys> keys = call.app().shell().modifier_keys();
  call.reply(std::string(drag_operation_for_keys(keys ? *keys : shell::ModifierKeys{})));
}

}  // namespace tx::desktop
