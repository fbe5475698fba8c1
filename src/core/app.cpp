/*
 * Builds the application handle around its runtime, stops that runtime on destruction, and makes
 * type names readable for error texts.
 */
#include "core/app.h"

#include <cxxabi.h>

#include "appcontext/permission_context.h"
#include "core/runtime.h"

namespace tx::core {

std::string readable_type_name(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, hence free; when it fails, the mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

App::App(shell::Shell& shell, std::shared_ptr<const appcontext::PermissionContext> permissions,
         AppOptions options)
    : shell_(shell),
      permissions_(std::move(permissions)),
      options_(std::move(options)),
      runtime_(std::make_unique<Runtime>(options_.runtime_workers, options_.blocking_threads)) {}

// Defined here because destroying the unique_ptr needs the complete Runtime type.
App::~App() { shutdown(); }

Result<std::filesystem::path> App::config_dir() const {
  return platform::resolve_app_config_dir(options_.config_dir);
}

void App::shutdown() { runtime_->shutdown(); }

}  // namespace tx::core
