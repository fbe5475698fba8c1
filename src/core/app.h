// The application handle: what every command, task and window callback
// reaches the rest of the process through.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/app_options.h"
#include "core/command_error.h"
#include "core/managed_states.h"
#include "shell/shell.h"

namespace tx::appcontext {
struct PermissionContext;
}

namespace tx::core {

class Runtime;

// The runtime stays behind a pointer so that this header, which nearly every
// command and state reads, does not bring Asio with it: only the files that
// run tasks read core/runtime.h.
class App {
 public:
  App(shell::Shell& shell, std::shared_ptr<const appcontext::PermissionContext> permissions,
      AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell() { return shell_; }
  Runtime& runtime() { return *runtime_; }
  ManagedStates& states() { return states_; }
  // A managed state by type; a missing one fails the command that asked.
  template <class S>
  S& state() {
    if (S* found = states_.find<S>()) return *found;
    throw CommandError("state() called before manage() for " + readable_type_name(typeid(S)));
  }
  const appcontext::PermissionContext& permissions() const { return *permissions_; }

  // The configuration directory, decided afresh on each call; NotFound
  // ("unknown path") when no home folder is known.
  Result<std::filesystem::path> config_dir() const;

  // Stops the runtime (running tasks finish) before the states go.
  void shutdown();

 private:
  shell::Shell& shell_;
  std::shared_ptr<const appcontext::PermissionContext> permissions_;
  AppOptions options_;
  ManagedStates states_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace tx::core
