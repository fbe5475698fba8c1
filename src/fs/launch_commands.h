// Opening a file in its default program, in a program the user chose, or
// in an outside media player (`open_file`, `open_with`, `open_with_player`).
#pragma once

#include <string>

#include "base/error.h"
#include "core/call.h"
#include "fs/open_target.h"

namespace tx::fs {

// Starts a program with one argument and does not wait for it.
using ProgramStarter = std::function<Result<void>(const std::string& program,
                                                   const std::string& argument)>;
Result<void> start_program(const std::string& program, const std::string& argument);

// Managed state: how the launching commands start programs; tests replace
// both with recorders.
class ProgramLaunchers {
 public:
  explicit ProgramLaunchers(UriLauncher open_uri = launch_default_application,
                            ProgramStarter start = start_program)
      : open_uri_(std::move(open_uri)), start_(std::move(start)) {}
  const UriLauncher& open_uri() const { return open_uri_; }
  const ProgramStarter& start() const { return start_; }

 private:
  UriLauncher open_uri_;
  ProgramStarter start_;
};

// `open_with`: "File not found" unless the path (links followed) exists,
// then the program with the path as its one argument, or "Failed to launch
// editor: {}" with the system's text.
Result<void> launch_program_with_path(const std::string& path, const std::string& program,
                                      const ProgramStarter& start);

// `open_file` once the path is local: the desktop's default program for it.
Result<void> open_with_default_program(const std::string& path, const UriLauncher& open_uri);

// `open_with_player` once the path is local: "vlc" is started by name from
// PATH, any other player text opens the file in its default program.
Result<void> open_in_player(const std::string& path, const std::string& player,
                            const ProgramLaunchers& launchers);

void handle_open_file(core::Call& call);
void handle_open_with(core::Call& call);
void handle_open_with_player(core::Call& call);

}  // namespace tx::fs
