#include "main/window_specs.h"

namespace tx::host {

shell::WindowSpec window_spec_from(const appcontext::WindowDefinition& definition) {
  return shell::WindowSpec{
      .label = definition.label,
      .url = definition.url,
      .title = definition.title,
      .width = definition.width,
      .height = definition.height,
      .min_width = definition.min_width,
      .min_height = definition.min_height,
      .max_width = definition.max_width,
      .max_height = definition.max_height,
      .center = definition.center,
      .visible = definition.visible,
      .decorations = definition.decorations,
      .transparent = definition.transparent,
      .resizable = definition.resizable,
  };
}

shell::Failure create_configured_windows(shell::Shell& shell,
                                         const appcontext::ApplicationConfig& config) {
  for (const appcontext::WindowDefinition& definition : config.windows) {
    if (!definition.create) continue;
    if (shell::Failure failure = shell.create_window(window_spec_from(definition)))
      return "window " + definition.label + " could not be created: " + *failure;
  }
  return std::nullopt;
}

}  // namespace tx::host
