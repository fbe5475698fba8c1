// Opening a link or a local path with the program the desktop associates
// with it (`open_external_target`).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tx::fs {

// Starts the desktop's default program for a URI without waiting for it;
// fails when no program could be started.
using UriLauncher = std::function<Result<void>(const std::string& uri)>;

Result<void> launch_default_application(const std::string& uri);

// "Windows could not open the requested target (ShellExecuteW error {})",
// with the code the other system's shell would answer for the same cause.
std::string open_target_failure(int code);

// The page may open web and mail links and existing local files or folders
// (as absolute paths or file: URIs); anything else, above all a command
// line or a program name, is refused before the launcher runs.
Result<void> shell_execute_open(const std::string& target, const UriLauncher& launcher);

// Managed state: the launcher the command uses, replaced in tests.
class ExternalTargetOpener {
 public:
  explicit ExternalTargetOpener(UriLauncher launcher = launch_default_application)
      : launcher_(std::move(launcher)) {}
  // Body of `open_external_target`: "Open target is empty" for a blank
  // target; otherwise the target, untrimmed, goes to shell_execute_open.
  Result<void> open(const std::string& target) const;

 private:
  UriLauncher launcher_;
};

}  // namespace tx::fs
