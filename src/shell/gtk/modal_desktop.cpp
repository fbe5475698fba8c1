/*
 * Turns GTK and GIO operations that finish through callbacks into plain calls that return a
 * result. The menu, the drag and the mount each keep a run struct on the stack, pass its address
 * to their callbacks and block in its nested loop until a callback quits it. Callbacks must
 * therefore not outlive the call, which is why the menu and the drag disconnect their handlers
 * before returning. The modifier query needs no loop and reads the keymap directly.
 */
#include "shell/gtk/modal_desktop.h"

#include <gtk/gtk.h>

#include "shell/gtk/gobject_ptr.h"

namespace tx::shell::gtk {
namespace {

// A nested loop that ends on quit(); the outer loop's sources keep running.
class NestedLoop {
 public:
  // The null context selects the default one, so sources attached to it are dispatched here as
  // well.
  NestedLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~NestedLoop() { g_main_loop_unref(loop_); }
  void run() { g_main_loop_run(loop_); }
  void quit() { g_main_loop_quit(loop_); }

 private:
  GMainLoop* loop_;
};

// `chosen` stays empty unless an item activates, which is how a dismissed menu is reported.
struct MenuRun {
  NestedLoop loop;
  std::optional<std::string> chosen;
};

// GDK numbers its actions differently (copy is 2, move is 4), so the effect cannot simply be cast.
// Any value other than 2 or 4, including 0 or a combination such as 3, offers a copy.
GdkDragAction gdk_action_for(std::uint32_t effect) {
  switch (effect) {
    case 2: return GDK_ACTION_MOVE;
    case 4: return GDK_ACTION_LINK;
    default: return GDK_ACTION_COPY;
  }
}

// Tests each flag separately, so no action gives 0 and a move gives 2.
std::uint32_t effect_for(GdkDragAction action) {
  std::uint32_t effect = 0;
  if (action & GDK_ACTION_COPY) effect |= 1;
  if (action & GDK_ACTION_MOVE) effect |= 2;
  if (action & GDK_ACTION_LINK) effect |= 4;
  return effect;
}

// The URIs live here because the drop target asks for them while the loop runs.
struct DragRun {
  NestedLoop loop;
  std::vector<std::string> uris;
  std::uint32_t effect = 0;
  bool ended = false;
};

// `error` is filled by the finish call and owned by run_share_mount, which frees it.
struct MountRun {
  NestedLoop loop;
  GError* error = nullptr;
  bool mounted = false;
};

}  // namespace

std::optional<std::string> run_popup_menu(GtkWidget* owner, int x, int y,
                                          const std::vector<PopupMenuEntry>& entries) {
  MenuRun run;
  GtkWidget* menu = gtk_menu_new();
  // This own reference keeps the menu valid through gtk_widget_destroy until the final unref.
  g_object_ref_sink(menu);
  for (const PopupMenuEntry& entry : entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    // The item owns this copy of the id and frees it with itself; the activate handler copies it
    // again into `chosen`.
    g_object_set_data_full(G_OBJECT(item), "tx-entry-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkWidget* item, gpointer data) {
                       static_cast<MenuRun*>(data)->chosen =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tx-entry-id"));
                     }),
                     &run);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // The menu closes before its chosen item activates: the loop ends once
  // that activation has had its turn.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     g_idle_add(
                         [](gpointer data) -> gboolean {
                           static_cast<MenuRun*>(data)->loop.quit();
                           return G_SOURCE_REMOVE;
                         },
                         data);
                   }),
                   &run);
  // For a GtkMenu this shows the items but not the menu itself, so the visibility test below
  // really tells whether the popup came up.
  gtk_widget_show_all(menu);
  if (owner != nullptr && gtk_widget_get_toplevel(owner) != nullptr)
    gtk_menu_attach_to_widget(GTK_MENU(menu), owner, nullptr);
  // Screen coordinates: the rectangle is placed on the root window.
  GdkWindow* root = gdk_get_default_root_window();
  // With both anchors at north-west, the menu's top-left corner lands on the point: x=300, y=200
  // opens it there unless GTK shifts it to fit the screen.
  const GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  // A menu that did not appear sends no "deactivate", and waiting for it would never end; the
  // result is then nullopt.
  if (gtk_widget_get_visible(menu)) run.loop.run();
  // Handlers go before the menu is destroyed, since a deactivation during teardown would queue an
  // idle call that reaches `run` after this function has returned. The match is by data pointer,
  // so it finds exactly the handlers given &run.
  g_signal_handlers_disconnect_matched(menu, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &run);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* item = items; item; item = item->next)
    g_signal_handlers_disconnect_matched(item->data, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         &run);
  g_list_free(items);
  // Detaching a menu that has no attach widget draws a GTK warning, hence the test.
  if (gtk_menu_get_attach_widget(GTK_MENU(menu)) != nullptr) gtk_menu_detach(GTK_MENU(menu));
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  return run.chosen;
}

Result<std::uint32_t> run_file_drag(GtkWidget* source, const std::vector<std::string>& paths,
                                    std::uint32_t effect) {
  DragRun run;
  for (const std::string& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return fail_text(ErrorKind::Invalid, "path cannot be written as a URI");
    run.uris.emplace_back(uri);
    g_free(uri);
  }
  const GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  GtkTargetList* targets = gtk_target_list_new(&target, 1);
  const gulong data_handler = g_signal_connect(
      source, "drag-data-get",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                     gpointer self) {
        auto& run = *static_cast<DragRun*>(self);
        std::vector<gchar*> uris;
        for (std::string& uri : run.uris) uris.push_back(uri.data());
        // The array must end in null. GTK copies the text, so borrowed pointers into run.uris are
        // enough.
        uris.push_back(nullptr);
        gtk_selection_data_set_uris(data, uris.data());
      }),
      &run);
  const gulong end_handler = g_signal_connect(
      source, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer self) {
        auto& run = *static_cast<DragRun*>(self);
        // After a failure `ended` is already true, which keeps the effect at 0 instead of reading
        // the action last selected.
        if (!run.ended) run.effect = effect_for(gdk_drag_context_get_selected_action(context));
        run.ended = true;
        run.loop.quit();
      }),
      &run);
  const gulong failed_handler = g_signal_connect(
      source, "drag-failed",
      G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer self) -> gboolean {
        auto& run = *static_cast<DragRun*>(self);
        run.effect = 0;
        run.ended = true;  // drag-end follows
        // FALSE leaves GTK's own handling of the failed drag in place.
        return FALSE;
      }),
      &run);
  // Button 1 is taken as the one held. With no event and -1 for both coordinates, GTK starts from
  // the current pointer position.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(
      source, targets, gdk_action_for(effect), 1, nullptr, -1, -1);
  gtk_target_list_unref(targets);
  // Without a context no "drag-end" would arrive to quit the loop; the handlers are still removed
  // before the failure is returned.
  if (context != nullptr) run.loop.run();
  g_signal_handler_disconnect(source, data_handler);
  g_signal_handler_disconnect(source, end_handler);
  g_signal_handler_disconnect(source, failed_handler);
  if (context == nullptr) return fail_text(ErrorKind::Unsupported, "the drag could not start");
  return run.effect;
}

Result<ShareMountOutcome> run_share_mount(GtkWindow* parent, const std::string& uri) {
  MountRun run;
  const auto file = GObjectPtr<GFile>::adopt(g_file_new_for_uri(uri.c_str()));
  // The dialog belongs to the window; gvfs keeps the connection afterwards.
  const auto operation = GObjectPtr<GMountOperation>::adopt(gtk_mount_operation_new(parent));
  g_file_mount_enclosing_volume(
      file.get(), G_MOUNT_MOUNT_NONE, operation.get(), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto& run = *static_cast<MountRun*>(data);
        run.mounted = g_file_mount_enclosing_volume_finish(G_FILE(source), result, &run.error);
        run.loop.quit();
      },
      &run);
  // The callback always comes, through this context.
  run.loop.run();
  // A successful finish sets no error, so there is nothing to free on this path.
  if (run.mounted) return ShareMountOutcome{ShareMountOutcome::Kind::Mounted};
  const GError* error = run.error;
  ShareMountOutcome outcome{ShareMountOutcome::Kind::Failed, error != nullptr ? error->code : 0};
  // Codes have meaning only within their domain; the same number from another domain stays a plain
  // failure.
  if (error != nullptr && error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_ALREADY_MOUNTED) outcome = {ShareMountOutcome::Kind::Mounted};
    // The dialog's Cancel ends the mount as handled.
    if (error->code == G_IO_ERROR_FAILED_HANDLED || error->code == G_IO_ERROR_CANCELLED)
      outcome = {ShareMountOutcome::Kind::Cancelled};
  }
  // The outcome already holds a copy of the code, so the error can go.
  if (run.error != nullptr) g_error_free(run.error);
  return outcome;
}

Result<ModifierKeys> read_modifier_keys() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail_text(ErrorKind::Unsupported, "no display");
  const guint state = gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display));
  // Alt is read as Mod1; other bits, such as Caps Lock, are ignored.
  return ModifierKeys{.control = (state & GDK_CONTROL_MASK) != 0,
                      .shift = (state & GDK_SHIFT_MASK) != 0,
                      .alt = (state & GDK_MOD1_MASK) != 0};
}

}  // namespace tx::shell::gtk
