/*
 * Opens the windows of the application's configuration through the shell, in the order they are
 * listed. Each definition is copied field by field into the shell's own spec, and media access is
 * passed on for the main window alone. Creation stops at the first failure and does not close the
 * windows opened before it.
 */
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

Result<void> create_configured_windows(shell::Shell& shell,
                                       const appcontext::ApplicationConfig& config,
                                       viewers::ViewerMediaOrigin* media) {
  for (const appcontext::WindowDefinition& definition : config.windows) {
    if (!definition.create) continue;
    Result<void> created = viewers::create_window_with_media_base(
        shell, definition.label == shell::kMainWindow ? media : nullptr, window_spec_from(definition));
    if (!created) {
      // The text is built before the return statement because it still reads the error that is
      // moved from there.
      std::string text =
          "window " + definition.label + " could not be created: " + created.error().text();
      return fail(std::move(created).error().with_fixed_text(std::move(text)));
    }
  }
  return {};
}

}  // namespace tx::host
