/*
 * Carries out the commands that open a file outside the application. Each handler reads its
 * arguments, brings device items to a local path where it supports them, and passes the path to a
 * helper that starts a program or opens a URI. The helpers report problems as results and take
 * their launchers as parameters; the handlers turn a failed result into an exception, so the null
 * reply is sent only after a successful launch.
 */
#include "fs/launch_commands.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <glib.h>

#include "core/command_error.h"
#include "fs/file_content_routes.h"
#include "platform/child_process.h"

namespace tx::fs {
namespace {

void throw_on_failure(const Result<void>& result) {
  if (!result) throw CommandError(result.error().text());
}

// Takes over a string GLib allocated.
struct GlibText {
  explicit GlibText(char* text) : text(text) {}
  ~GlibText() { g_free(text); }
  // A copy would free the same string twice.
  GlibText(const GlibText&) = delete;
  GlibText& operator=(const GlibText&) = delete;
  char* text;
};

}  // namespace

Result<void> start_program(const std::string& program, const std::string& argument) {
  const std::array<std::string, 1> args{argument};
  return platform::launch_detached(program, args);
}

Result<void> launch_program_with_path(const std::string& path, const std::string& program,
                                      const ProgramStarter& start) {
  struct stat info {};
  // Any stat failure gives this text, including a folder on the way that may not be searched.
  if (::stat(path.c_str(), &info) != 0) return fail_text(ErrorKind::NotFound, "File not found");
  if (auto started = start(program, path); !started) {
    return fail_text(started.error().kind(),
                     fmt::format("Failed to launch editor: {}", started.error().text()));
  }
  return {};
}

Result<void> open_with_default_program(const std::string& path, const UriLauncher& open_uri) {
  // The desktop's launchers take URIs; a relative path means the same file
  // it would mean to a program started in our working folder.
  std::error_code ignored;
  // If this fails it returns an empty path, which the URI conversion then refuses, so the ignored
  // error still ends in a failure below.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  GlibText uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
  if (!uri.text) return fail_text(ErrorKind::NotFound, open_target_failure(2));
  return open_uri(uri.text);
}

Result<void> open_in_player(const std::string& path, const std::string& player,
                            const ProgramLaunchers& launchers) {
  // The comparison is exact, so "VLC" goes to the default program.
  Result<void> opened = player == "vlc" ? launchers.start()("vlc", path)
                                        : shell_execute_open(path, launchers.open_uri());
  if (opened) return {};
  return fail_text(opened.error().kind(),
                   fmt::format("Failed to open player: {}", opened.error().text()));
}

void handle_open_file(core::Call& call) {
  std::string path = call.path_arg("path");
  if (path.starts_with(kDevicePrefix)) {
    auto local = export_device_item_to_local(call.app(), path);
    if (!local) throw CommandError(local.error().text());
    // From here on the exported copy is what gets opened.
    path = std::move(*local);
  }
  throw_on_failure(open_with_default_program(path, call.state<ProgramLaunchers>().open_uri()));
  call.reply_null();
}

void handle_open_with(core::Call& call) {
  const std::string path = call.path_arg("path");
  // A program name cut at a NUL would start another program.
  const std::string program = call.path_arg("program");
  throw_on_failure(
      launch_program_with_path(path, program, call.state<ProgramLaunchers>().start()));
  call.reply_null();
}

void handle_open_with_player(core::Call& call) {
  std::string path = call.path_arg("path");
  // The player text is only compared, never run as a program name.
  const auto player = call.arg<std::string>("player");
  if (is_device_path(path)) {
    auto local = export_device_item_to_local(call.app(), path);
    if (!local) throw CommandError(local.error().text());
    path = std::move(*local);
  }
  throw_on_failure(open_in_player(path, player, call.state<ProgramLaunchers>()));
  call.reply_null();
}

}  // namespace tx::fs
