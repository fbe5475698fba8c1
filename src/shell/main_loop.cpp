#include "shell/main_loop.h"

#include <glib.h>

#include "shell/shell_errors.h"

namespace tx::shell {
namespace {

// Always through a source attached to the context: invoking directly would
// run the work on the calling thread whenever the loop is not running yet.
void attach_to_loop(GMainContext* context, GSourceFunc function, gpointer data,
                    GDestroyNotify destroy) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, destroy);
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace

MainLoop::MainLoop()
    : context_(g_main_context_ref(g_main_context_default())),
      loop_(g_main_loop_new(context_, FALSE)) {}

MainLoop::~MainLoop() {
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

Result<void> MainLoop::post(std::function<void()> task) {
  if (quit_requested_.load()) return fail(main_loop_ended());
  attach_to_loop(
      context_,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return {};
}

int MainLoop::run() {
  if (!quit_requested_.load()) g_main_loop_run(loop_);
  return exit_code_.load();
}

void MainLoop::quit(int code) {
  // The first exit request decides the code; later ones change nothing.
  if (quit_requested_.exchange(true)) return;
  exit_code_.store(code);
  // The source keeps its own reference: the loop may be gone before the
  // default context runs it.
  attach_to_loop(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
}

}  // namespace tx::shell
