/*
 * Brings up the toolkit, builds the application context, connects the core to the GTK shell and
 * runs the event loop until it yields an exit code. The long-lived objects are locals of
 * run_gui_app and the hooks refer to them, so declaration order sets their lifetimes: context and
 * shell outlive the app. The hooks are filled completely, then moved into the shell before the
 * loop starts.
 */
#include "main/gui_app.h"

#include <cstdio>
#include <exception>

#include "appcontext/app_content.h"
#include "appcontext/application_context.h"
#include "app/managed_state_setup.h"
#include "app/startup/app_startup.h"
#include "main/app_content_scheme.h"
#include "main/viewer_asset_scheme.h"
#include "main/page_call_bridge.h"
#include "main/window_specs.h"
#include "platform/sized_stack_thread.h"
#include "shell/gtk/gtk_shell.h"

namespace tx::host {
namespace {

constexpr int kStartupFailed = 101;
// The generated tables are built where a deep construction cannot run out of
// stack, whatever the main thread was given.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace

int run_gui_app(const GuiOptions& options, int& argc, char**& argv) {
  if (Result<void> opened = shell::gtk::GtkShell::initialize_toolkit(argc, argv); !opened) {
    std::fprintf(stderr, "[TX] %s\n", opened.error().text().c_str());
    return kStartupFailed;
  }

  appcontext::ApplicationContext context;
  try {
    auto built = platform::run_on_thread_with_stack(kContextStackBytes, [&context] {
      context = appcontext::build_application_context(appcontext::built_in_assets());
    });
    // A thread that could not be started is reported here as an error value, apart from the
    // exceptions caught below.
    if (!built) {
      std::fprintf(stderr, "[TX] unable to create thread with 8MiB stack: %s\n",
                   built.error().text().c_str());
      return kStartupFailed;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[TX] the application context failed during creation: %s\n",
                 error.what());
    return kStartupFailed;
  }

  shell::gtk::GtkShell shell({.automation = options.automation});
  const appcontext::RgbaImage& icon = context.default_window_icon;
  shell.set_default_icon(icon.pixels, static_cast<int>(icon.width), static_cast<int>(icon.height));

  core::App app(shell, context.permissions, options.app);
  app::register_managed_states(app);

  shell::ShellHooks hooks;
  hooks.call = [&app](shell::IncomingCall call) { deliver_page_call(app, std::move(call)); };
  hooks.uri_schemes.emplace("tarvex", app_content_handler(app, context));
  hooks.uri_schemes.emplace("asset", viewer_asset_handler(app));
  // The media origin listens before any window exists, so every window can
  // be given its base as it is created.
  auto& media = app.state<viewers::ViewerMediaOrigin>();
  std::unique_ptr<http::Server> media_server = start_media_origin(app, media);
  // The references captured here stay valid because shell.run() is called, and returns, inside
  // this function.
  hooks.ready = [&shell, &context, &media]() -> Result<void> {
    return create_configured_windows(shell, context.config, &media);
  };
  app::startup::install_application_hooks(app, hooks, app::startup::default_setup_steps(),
                                           app::startup::default_event_handlers());
  // The move empties the local hooks, so whatever adds a handler must come before it.
  shell.set_hooks(std::move(hooks));

  const int code = shell.run();
  // The server, which may be null, was started with the app and its media state, so it stops
  // before the app shuts down.
  if (media_server) media_server->stop();
  app.shutdown();
  return code;
}

void strip_toolkit_options(int& argc, char**& argv) {
  shell::gtk::GtkShell::strip_toolkit_options(argc, argv);
}

}  // namespace tx::host
