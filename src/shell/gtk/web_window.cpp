/*
 * Builds a GTK window around a WebKit view and turns the signals of both into calls on the host.
 * The constructor makes the window first, then the view with its bridge script and message
 * handler, and starts loading last. A page call comes back through on_script_message, which checks
 * the address and the token before the host receives the command together with its reply channel.
 * The destroyed_ flag is shared by all of this: on_destroy sets it, drops the signal handlers and
 * tells the host last, and window operations do nothing once it is set.
 */
#include "shell/gtk/web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <climits>

#include "shell/gtk/page_reply.h"

namespace tx::shell::gtk {
namespace {

// The part after the two colons is the signal's detail, here "tx", so the callback hears only
// messages posted to that handler.
std::string script_message_name() {
  return "script-message-with-reply-received::" + std::string(kMessageHandlerName);
}

// Adding a half before the truncating cast rounds sizes of zero and above to the nearest pixel:
// 800.4 gives 800, 800.5 gives 801.
gint to_pixels(double logical) { return static_cast<gint>(logical + 0.5); }

}  // namespace

WebWindow::WebWindow(WebWindowHost& host, const WindowSpec& spec, const WebWindowSetup& setup)
    : host_(host), label_(spec.label), token_(make_bridge_token()), transparent_(spec.transparent) {
  build_window(spec);
  build_view(spec, setup);
}

// With the handlers gone first, on_destroy does not run from here and the host hears no
// window_destroyed. When the host deletes the window from inside that call, destroyed_ is already
// set and only the references are left to release.
WebWindow::~WebWindow() {
  disconnect_all();
  if (!destroyed_ && window_) {
    destroyed_ = true;
    gtk_widget_destroy(window_.get());
  }
}

void WebWindow::build_window(const WindowSpec& spec) {
  // gtk_window_new's reference belongs to GTK's toplevel list; ours keeps the
  // object alive until our signal handlers are gone.
  window_ = GObjectPtr<GtkWidget>::share(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* window = GTK_WINDOW(window_.get());
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, to_pixels(spec.width), to_pixels(spec.height));
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_resizable(window, spec.resizable);
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  GdkGeometry geometry{};
  int hints = 0;
  // One bound given alone leaves the other side free: 0 as a minimum, G_MAXINT as a maximum. GTK
  // reads only the fields whose hint bit is set.
  if (spec.min_width || spec.min_height) {
    geometry.min_width = spec.min_width ? to_pixels(*spec.min_width) : 0;
    geometry.min_height = spec.min_height ? to_pixels(*spec.min_height) : 0;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    geometry.max_width = spec.max_width ? to_pixels(*spec.max_width) : G_MAXINT;
    geometry.max_height = spec.max_height ? to_pixels(*spec.max_height) : G_MAXINT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(hints));

  if (transparent_) {
    // An RGBA visual lets the page's transparent parts show what is behind
    // the window; without a compositing screen the visual does not exist and
    // the window stays opaque.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get())))
      gtk_widget_set_visual(window_.get(), visual);
    // Keeps the theme from filling the window's background, so that what on_draw paints stays
    // visible.
    gtk_widget_set_app_paintable(window_.get(), TRUE);
  }

  // Every handler gets this as its data, the key by which disconnect_all finds them again.
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(window_.get(), "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window_.get(), "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(on_window_state_event), this);
  g_signal_connect(window_.get(), "notify::is-active", G_CALLBACK(on_active_changed), this);
  g_signal_connect(window_.get(), "show", G_CALLBACK(on_visibility_changed), this);
  g_signal_connect(window_.get(), "hide", G_CALLBACK(on_visibility_changed), this);
  g_signal_connect(window_.get(), "draw", G_CALLBACK(on_draw), this);
}

void WebWindow::build_view(const WindowSpec& spec, const WebWindowSetup& setup) {
  content_manager_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string pattern(kAppPagePattern);
  const gchar* allow_list[] = {pattern.c_str(), nullptr};
  const std::string source = bridge_script(token_, spec.media_base);
  // Injection at document start puts the call function in place before the page's own scripts run
  // and may want it.
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_manager_.get(), script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content_manager_.get(), script_message_name().c_str(),
                   G_CALLBACK(on_script_message), this);
  const std::string handler(kMessageHandlerName);
  // A null world name means the page's default script world, the one the bridge script runs in.
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_manager_.get(), handler.c_str(), nullptr);

  // These three properties can be set only while the view is constructed, hence g_object_new with
  // a property list.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", setup.context, "user-content-manager",
      content_manager_.get(), "is-controlled-by-automation", setup.automation ? TRUE : FALSE,
      nullptr));
  view_ = GObjectPtr<WebKitWebView>::share(view);
  // WebKit fills a view with opaque white by default, which would cover what on_draw paints
  // beneath it.
  if (transparent_) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view));
  // show() uses gtk_widget_show, which does not reach children, so the view has to be made visible
  // itself.
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, app_page_url(spec.url).c_str());
}

// Can run twice, from on_destroy and again from the destructor; the second pass finds nothing to
// remove. It covers the content manager too, so a late page message cannot reach a deleted window.
void WebWindow::disconnect_all() {
  if (content_manager_) g_signal_handlers_disconnect_by_data(content_manager_.get(), this);
  if (view_) g_signal_handlers_disconnect_by_data(view_.get(), this);
  if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
}

WindowState WebWindow::state() const {
  if (destroyed_) return {};
  // The bits stay 0 until the first window-state event, so until then visibility rests on the
  // widget's own flag alone.
  const bool withdrawn = window_state_bits_ & GDK_WINDOW_STATE_WITHDRAWN;
  return WindowState{
      .visible = gtk_widget_get_visible(window_.get()) && !withdrawn,
      .minimized = (window_state_bits_ & GDK_WINDOW_STATE_ICONIFIED) != 0,
      .focused = gtk_window_is_active(GTK_WINDOW(window_.get())) != FALSE,
  };
}

void WebWindow::show() {
  if (destroyed_) return;
  gtk_widget_show(window_.get());
}

void WebWindow::hide() {
  if (destroyed_) return;
  gtk_widget_hide(window_.get());
}

void WebWindow::minimize() {
  if (destroyed_) return;
  gtk_window_iconify(GTK_WINDOW(window_.get()));
}

namespace {

// A value outside the enum falls through the switch to the south-east corner.
GdkWindowEdge gdk_edge_of(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Where the pointer is on the screen now: a drag the page asked for starts there.
void pointer_position(GtkWidget* widget, int& x, int& y) {
  // The origin remains the answer when there is no display, seat or pointer.
  x = 0;
  y = 0;
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display == nullptr ? nullptr : gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat == nullptr ? nullptr : gdk_seat_get_pointer(seat);
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
}

}  // namespace

// Most of these calls are requests that the window manager may change or ignore. What became of a
// minimize, for instance, is learned later from on_window_state_event.
void WebWindow::operate(const WindowOperation& operation) {
  if (destroyed_) return;
  GtkWindow* window = GTK_WINDOW(window_.get());
  // GTK sizes and places in logical units; physical pixels are divided by the scale.
  const double scale = operation.extent.logical ? 1.0 : gtk_widget_get_scale_factor(window_.get());
  // The cast drops the fraction, unlike to_pixels: 1001 physical pixels at scale 2 are 500.5 and
  // become 500.
  const auto logical = [scale](double value) { return static_cast<int>(value / scale); };
  using Kind = WindowOperation::Kind;
  switch (operation.kind) {
    case Kind::Show:
      gtk_widget_show(window_.get());
      break;
    case Kind::Minimize:
      gtk_window_iconify(window);
      break;
    case Kind::Maximize:
      gtk_window_maximize(window);
      break;
    case Kind::Unmaximize:
      gtk_window_unmaximize(window);
      break;
    case Kind::Focus:
      gtk_window_present(window);
      break;
    case Kind::StartMove: {
      int x = 0, y = 0;
      pointer_position(window_.get(), x, y);
      // GTK wants the button press that began the drag, but the page's request carries no GDK
      // event. Button 1, the pointer's present place and the current time are passed instead.
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      break;
    }
    case Kind::StartResize: {
      int x = 0, y = 0;
      pointer_position(window_.get(), x, y);
      gtk_window_begin_resize_drag(window, gdk_edge_of(operation.edge), 1, x, y, GDK_CURRENT_TIME);
      break;
    }
    case Kind::SetFullscreen:
      if (operation.on)
        gtk_window_fullscreen(window);
      else
        gtk_window_unfullscreen(window);
      break;
    case Kind::SetAlwaysOnTop:
      gtk_window_set_keep_above(window, operation.on ? TRUE : FALSE);
      break;
    case Kind::SetSize:
      // GTK accepts only positive sizes, and truncation can reach zero: 1 physical pixel at scale
      // 2 becomes 0 and is raised to 1.
      gtk_window_resize(window, std::max(1, logical(operation.extent.first)),
                        std::max(1, logical(operation.extent.second)));
      break;
    case Kind::SetPosition:
      // No lower bound here, since a position may be negative.
      gtk_window_move(window, logical(operation.extent.first), logical(operation.extent.second));
      break;
  }
}

void WebWindow::present() {
  if (destroyed_) return;
  gtk_widget_show(window_.get());
  // Showing alone would leave a minimized window minimized.
  gtk_window_deiconify(GTK_WINDOW(window_.get()));
  gtk_window_present(GTK_WINDOW(window_.get()));
}

void WebWindow::destroy() {
  if (destroyed_) return;
  gtk_widget_destroy(window_.get());  // on_destroy tells the host
}

// Asks the host as on_delete_event does, but no GTK default action follows here, so the window
// destroys itself. The host may delete the object during destroy(), so nothing may touch a member
// afterwards.
void WebWindow::request_close() {
  if (destroyed_) return;
  if (!host_.window_close_requested(*this)) destroy();
}

void WebWindow::set_title(std::string_view title) {
  if (destroyed_) return;
  // GTK needs a terminated string, which a string_view does not promise.
  gtk_window_set_title(GTK_WINDOW(window_.get()), std::string(title).c_str());
}

void WebWindow::set_backdrop(std::optional<Rgba> tint) {
  if (destroyed_) return;
  backdrop_ = tint;
  // An opaque window whose tint is taken away gets its theme background back. The redraw has to be
  // asked for, because a changed tint alone does not cause one.
  gtk_widget_set_app_paintable(window_.get(), transparent_ || backdrop_.has_value());
  gtk_widget_queue_draw(window_.get());
}

void WebWindow::set_view_visible(bool visible) {
  if (destroyed_) return;
  gtk_widget_set_visible(GTK_WIDGET(view_.get()), visible);
}

void WebWindow::evaluate(const std::string& script, bool app_only) {
  if (destroyed_) return;
  if (app_only) {
    // The address is read at the moment of the call: a view that has none yet, or has gone to
    // another origin, drops the script without a word to the caller.
    const char* uri = webkit_web_view_get_uri(view_.get());
    if (!uri || !is_app_page(uri)) return;
  }
  webkit_web_view_evaluate_javascript(view_.get(), script.data(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::reload() {
  if (destroyed_) return;
  webkit_web_view_reload(view_.get());
}

// TRUE stops GTK's default action, which is to destroy the window; after FALSE the destruction
// goes ahead and on_destroy follows.
gboolean WebWindow::on_delete_event(GtkWidget*, void*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  return window->host_.window_close_requested(*window) ? TRUE : FALSE;
}

gboolean WebWindow::on_key_press(GtkWidget*, void* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  const guint key = static_cast<GdkEventKey*>(event)->keyval;
  // Only the media keys; everything else goes to the page as usual.
  if (key != GDK_KEY_AudioNext && key != GDK_KEY_AudioPrev && key != GDK_KEY_AudioPlay &&
      key != GDK_KEY_AudioPause)
    return FALSE;
  // The host gets the key's GDK name, such as "AudioPlay". A key it does not handle goes on to the
  // page.
  return window->host_.media_key_pressed(*window, gdk_keyval_name(key)) ? TRUE : FALSE;
}

// The flag comes first, so that calls the host makes on the window from window_destroyed do
// nothing. The host comes last, because window may be a dangling pointer after that call.
void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->destroyed_ = true;
  window->disconnect_all();
  window->host_.window_destroyed(*window);  // may delete the window
}

gboolean WebWindow::on_window_state_event(GtkWidget*, void* event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  // Stored before the host is told, since state() reads these bits.
  window->window_state_bits_ = static_cast<GdkEventWindowState*>(event)->new_window_state;
  window->host_.window_state_changed(*window);
  return FALSE;
}

// Focus is not kept in a member: state() asks GTK for it when the host wants to know.
void WebWindow::on_active_changed(GObject*, GParamSpec*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->host_.window_state_changed(*window);
}

void WebWindow::on_visibility_changed(GtkWidget*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  window->host_.window_state_changed(*window);
}

gboolean WebWindow::on_draw(GtkWidget*, void* cairo, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (!window->transparent_ && !window->backdrop_) return FALSE;
  // There is no blur behind windows here: the backdrop is the tint itself,
  // painted under a page whose background is transparent.
  auto* cr = static_cast<cairo_t*>(cairo);
  const Rgba tint = window->backdrop_.value_or(Rgba{});
  cairo_save(cr);
  // SOURCE replaces the pixels, alpha included. The default operator would blend the tint over
  // what is already there and could not make it more transparent.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  // Channels run from 0 to 255 and cairo wants 0 to 1: 51 becomes 0.2.
  cairo_set_source_rgba(cr, tint.red / 255.0, tint.green / 255.0, tint.blue / 255.0,
                        tint.alpha / 255.0);
  cairo_paint(cr);
  cairo_restore(cr);
  // FALSE lets GTK go on and draw the view on top of the tint.
  return FALSE;
}

void WebWindow::on_view_close(WebKitWebView*, gpointer self) {
  // window.close() in the page, or a WebDriver session closing its window.
  static_cast<WebWindow*>(self)->request_close();
}

// Translates WebKit's enum into the host's own numbers; a reason not listed here is reported as 0.
void WebWindow::on_web_process_terminated(WebKitWebView*, int reason, gpointer self) {
  int code = 0;
  switch (static_cast<WebKitWebProcessTerminationReason>(reason)) {
    case WEBKIT_WEB_PROCESS_CRASHED: code = 0; break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: code = 1; break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: code = 2; break;
  }
  auto* window = static_cast<WebWindow*>(self);
  window->host_.web_process_terminated(*window, code);
}

// Returning TRUE tells WebKit that the reply is taken care of here. Each path either answers at
// once or moves the channel to the host, and a host that drops it unanswered still rejects the
// promise through PageReply's destructor.
gboolean WebWindow::on_script_message(WebKitUserContentManager*, void* value, void* reply,
                                      gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  auto* message = static_cast<JSCValue*>(value);
  // PageReply takes references of its own, so the host may answer long after this handler has
  // returned.
  auto answer = std::make_unique<PageReply>(static_cast<WebKitScriptMessageReply*>(reply),
                                            jsc_value_get_context(message));
  // Only the application's own page, in the window's top frame, holds the
  // token; the address check also refuses a page that navigated elsewhere.
  const char* uri = webkit_web_view_get_uri(window->view_.get());
  if (!uri || !is_app_page(uri) || !jsc_value_is_string(message)) {
    answer->answer(false, std::string(kRefusedSenderText));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(message);
  auto call = read_page_message(text, window->token_);
  // The text can go now, because a PageCall holds strings of its own.
  g_free(text);
  if (!call) {
    answer->answer(false, call.error().text());
    return TRUE;
  }
  window->host_.page_called(*window, std::move(*call), std::move(answer));
  return TRUE;
}

}  // namespace tx::shell::gtk
