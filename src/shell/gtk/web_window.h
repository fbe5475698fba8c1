// One application window: a GtkWindow holding one WebKitWebView on the
// application's own content, with the page bridge, close, state and renderer
// signals turned into calls on its host. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/page_bridge.h"
#include "shell/shell_types.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tx::shell::gtk {

class PageReply;
class WebWindow;

// What a window reports; every call comes on the main thread.
class WebWindowHost {
 public:
  // Returns true to hold the close.
  virtual bool window_close_requested(WebWindow& window) = 0;
  // The window is being destroyed; the WebWindow may be deleted in this call.
  virtual void window_destroyed(WebWindow& window) = 0;
  virtual void window_state_changed(WebWindow& window) = 0;
  // 0 crashed, 1 exceeded its memory limit, 2 terminated by the application.
  virtual void web_process_terminated(WebWindow& window, int reason) = 0;
  virtual void page_called(WebWindow& window, PageCall call,
                           std::unique_ptr<PageReply> reply) = 0;
  // A media key pressed in the window; true when handled.
  virtual bool media_key_pressed(WebWindow& window, const char* key_name) = 0;

 protected:
  ~WebWindowHost() = default;
};

struct WebWindowSetup {
  WebKitWebContext* context = nullptr;
  // Views a WebDriver session may drive (test builds only).
  bool automation = false;
};

class WebWindow {
 public:
  // Starts loading the page; the window stays hidden until show().
  WebWindow(WebWindowHost& host, const WindowSpec& spec, const WebWindowSetup& setup);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  WebKitWebView* view() const { return view_.get(); }
  GtkWidget* toplevel() const { return window_.get(); }
  WindowState state() const;

  void show();
  void hide();
  void minimize();
  // Shows, restores and focuses.
  void present();
  // Destroys the window; the host hears window_destroyed.
  void destroy();
  // The close path a desktop close takes: the host may hold it.
  void request_close();
  void set_title(std::string_view title);
  void operate(const WindowOperation& operation);
  void set_backdrop(std::optional<Rgba> tint);
  void set_view_visible(bool visible);
  // Fire and forget; only in the application's own pages when app_only.
  void evaluate(const std::string& script, bool app_only);
  void reload();

 private:
  static gboolean on_delete_event(GtkWidget*, void* event, gpointer self);
  static gboolean on_key_press(GtkWidget*, void* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_window_state_event(GtkWidget*, void* event, gpointer self);
  static void on_active_changed(GObject*, GParamSpec*, gpointer self);
  static void on_visibility_changed(GtkWidget*, gpointer self);
  static gboolean on_draw(GtkWidget*, void* cairo, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, int reason, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, void* value, void* reply,
                                    gpointer self);

  void build_window(const WindowSpec& spec);
  void build_view(const WindowSpec& spec, const WebWindowSetup& setup);
  void disconnect_all();

  WebWindowHost& host_;
  std::string label_;
  std::string token_;
  bool transparent_ = false;
  bool destroyed_ = false;
  unsigned window_state_bits_ = 0;
  std::optional<Rgba> backdrop_;
  GObjectPtr<GtkWidget> window_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> content_manager_;
};

}  // namespace tx::shell::gtk
