/*
 * Runs the desktop shell on GTK and WebKit: windows, page calls, custom URI schemes, the tray icon
 * and the main loop. The window objects in windows_ belong to the main thread; mirror_, under its
 * mutex, keeps a copy of their labels, states and backdrops that other threads can read. Calls
 * from other threads are posted to the loop, either without waiting (on_main, with_window) or with
 * a wait for the answer (answer_on_main). Page calls go the other way, from the main thread to the
 * call thread, and their replies come back through the loop. Hooks must be set before the first
 * window opens or the loop runs, because the schemes are registered only once.
 */
#include "shell/gtk/gtk_shell.h"

#include <algorithm>

#include <gtk/gtk.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>

#include "shell/gtk/file_handoff.h"
#include "shell/gtk/modal_desktop.h"
#include "shell/gtk/page_reply.h"
#include "shell/gtk/tray_icon.h"
#include "shell/shell_errors.h"

namespace tx::shell::gtk {
namespace {

// Serves both as the icon name given to the tray and as the start of the picture file names, which
// add ".png".
constexpr const char* kTrayIconName = "tarvex-tray";
// A themed icon name, used when there is no picture file to point to.
constexpr const char* kFallbackTrayIconName = "application-x-executable";
// Longest wait of another thread for a bounded answer from the main thread. Calls that wait for
// the user do not use it.
constexpr auto kMainThreadAnswerLimit = std::chrono::seconds(5);

constexpr std::string_view kNoCompositorText =
    "translucent backdrop unavailable: the screen has no compositing manager";
constexpr std::string_view kNoNotificationAreaText = "Windows notification area is unavailable";

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A file body is read by WebKit as it sends it, from the handler's own
// descriptor; a read error then aborts the response after its headers.
GInputStream* body_stream(const SchemeResponse& answer, gint64& length) {
  // release hands over the descriptor, so from here it must end up in the stream, which closes it
  // (TRUE), or be closed by hand. Without a usable descriptor the in-memory body is sent instead,
  // and length always describes the stream that is returned.
  if (answer.file_body) {
    const int fd = answer.file_body->release();
    if (fd >= 0 && ::lseek(fd, static_cast<off_t>(answer.file_body->offset()), SEEK_SET) >= 0) {
      length = static_cast<gint64>(answer.file_body->length());
      return g_unix_input_stream_new(fd, TRUE);
    }
    if (fd >= 0) ::close(fd);
  }
  // g_bytes_new copies the body, so the stream stays valid after the answer is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  length = static_cast<gint64>(answer.body.size());
  return stream;
}

void finish_with_response(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
  gint64 length = 0;
  GInputStream* stream = body_stream(answer, length);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references to the response and the stream by now, so the local ones are
  // dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

Result<std::vector<MonitorInfo>> read_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return fail_text(ErrorKind::Unsupported, "no display is open");
  std::vector<MonitorInfo> monitors;
  std::set<std::string, std::less<>> used_ids;
  const int count = gdk_display_get_n_monitors(display);
  for (int index = 0; index < count; ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    if (!monitor) continue;
    GdkRectangle whole{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &whole);
    gdk_monitor_get_workarea(monitor, &work);
    // GDK measures in logical pixels; the records carry device pixels.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    MonitorInfo info;
    // On X11 GDK reports the RandR output (connector) name as the model;
    // a missing or repeated one falls back to the position in the list.
    const char* model = gdk_monitor_get_model(monitor);
    // Two monitors that both report "DP-1" get the ids "DP-1" and "monitor-2": the second insert
    // finds the name taken.
    if (model && *model && used_ids.insert(model).second)
      info.id = model;
    else
      info.id = "monitor-" + std::to_string(index + 1);
    // The plain fields carry the work area, the monitor_ fields the whole screen. At scale 2, a
    // logical size of 1920 by 1080 becomes 3840 by 2160, and the position is multiplied the same
    // way.
    info.x = work.x * scale;
    info.y = work.y * scale;
    info.width = work.width * scale;
    info.height = work.height * scale;
    info.monitor_x = whole.x * scale;
    info.monitor_y = whole.y * scale;
    info.monitor_width = whole.width * scale;
    info.monitor_height = whole.height * scale;
    info.primary = gdk_monitor_is_primary(monitor);
    monitors.push_back(std::move(info));
  }
  return monitors;
}

}  // namespace

// The C callbacks that need the shell's private side.
struct GtkShellCallbacks {
  // User data of one scheme registration. It carries the scheme name, so a single C callback can
  // serve all schemes; WebKit frees it through the destroy function given in ensure_schemes.
  struct SchemeBinding {
    GtkShell* shell;
    std::string scheme;
  };

  // One scheme request until it is answered; its last owner may be on any
  // thread, so the WebKit objects are finished and released on the main one.
  class PendingSchemeRequest {
   public:
    // Takes a reference of its own, since the handler may answer long after the WebKit callback
    // has returned.
    PendingSchemeRequest(const GtkShell& shell, WebKitURISchemeRequest* request)
        : shell_(shell), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~PendingSchemeRequest() {
      // The task may run after this object is gone, so it captures the request and the answered
      // flag by value and not this. A handler that drops its responder without calling it lands
      // here, and the page gets an error instead of waiting forever.
      shell_.on_main([request = request_, answered = answered_.load()] {
        if (!answered) finish_with_error(request, "the content handler gave no response");
        g_object_unref(request);
      });
    }
    void respond(std::shared_ptr<PendingSchemeRequest> self, SchemeResponse response) {
      // The exchange lets only the first answer through, even when two threads answer at once.
      if (answered_.exchange(true)) return;
      // Holding self in the task keeps the object, and with it the request reference, alive until
      // the response has been handed to WebKit.
      shell_.on_main([self = std::move(self), response = std::move(response)] {
        finish_with_response(self->request_, response);
      });
    }

   private:
    const GtkShell& shell_;
    WebKitURISchemeRequest* request_;
    std::atomic<bool> answered_{false};
  };

  // The reply of one page call, answered and released on the main thread.
  class PendingPageReply {
   public:
    // Held as a raw pointer so that the deleting task below stays copyable, which std::function
    // requires; the destructor passes the ownership on to that task.
    PendingPageReply(const GtkShell& shell, std::unique_ptr<PageReply> reply)
        : shell_(shell), reply_(reply.release()) {}
    ~PendingPageReply() {
      shell_.on_main([reply = reply_] { delete reply; });
    }
    void respond(std::shared_ptr<PendingPageReply> self, bool ok, std::string body) {
      // As with scheme requests, self keeps the reply from being deleted before the main thread
      // has answered it.
      shell_.on_main([self = std::move(self), ok, body = std::move(body)] {
        self->reply_->answer(ok, body);
      });
    }

   private:
    const GtkShell& shell_;
    PageReply* reply_;
  };

  // Runs on the main thread for each request to a registered scheme. It copies what the handler
  // needs into a SchemeRequest, so the handler can work on any thread and answer later.
  static void scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* binding = static_cast<SchemeBinding*>(data);
    GtkShell& shell = *binding->shell;
    auto found = shell.hooks_.uri_schemes.find(binding->scheme);
    if (found == shell.hooks_.uri_schemes.end() || !found->second) {
      finish_with_error(request, "no handler for this scheme");
      return;
    }
    SchemeRequest incoming;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // Finds the window by comparing views; when no window owns the view, the label keeps its
    // default value.
    for (const auto& [label, window] : shell.windows_)
      if (window->view() == view) incoming.window = label;
    incoming.uri = webkit_uri_scheme_request_get_uri(request);
    incoming.path = webkit_uri_scheme_request_get_path(request);
    if (const char* method = webkit_uri_scheme_request_get_http_method(request))
      incoming.method = method;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      // The walk over the headers ends before this call returns, so passing the address of a local
      // is enough.
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer out) {
            static_cast<SchemeRequest*>(out)->headers.emplace_back(name, value);
          },
          &incoming);
    }
    auto pending = std::make_shared<PendingSchemeRequest>(shell, request);
    // The responder shares ownership of the pending request. When its last copy goes away
    // unanswered, the destructor reports the failure to the page.
    found->second(std::move(incoming), [pending](SchemeResponse response) {
      pending->respond(pending, std::move(response));
    });
  }

  // Keeps composited_ current while the program runs; set_window_backdrop consults it before it
  // accepts a tint.
  static void composited_changed(GdkScreen* screen, gpointer self) {
    static_cast<GtkShell*>(self)->composited_ = gdk_screen_is_composited(screen);
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    // The name a WebDriver client's browserName capability must match.
    webkit_application_info_set_name(info, "tarvex");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), self);
  }

  // Gives the driver the view of the existing "main" window rather than a new one, or null when
  // that window is not open.
  static WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer self) {
    WebWindow* main = static_cast<GtkShell*>(self)->find_window("main");
    if (!main) return nullptr;
    // A driver can neither click in nor take pictures of an unmapped window.
    main->present();
    return main->view();
  }
};

// Removes the options GTK knows from the arguments without opening a display, so it also works
// where there is none.
void GtkShell::strip_toolkit_options(int& argc, char**& argv) { gtk_parse_args(&argc, &argv); }

Result<void> GtkShell::initialize_toolkit(int& argc, char**& argv) {
  // Unlike gtk_init, this check returns on failure instead of ending the process, so the caller
  // can report the display name.
  if (gtk_init_check(&argc, &argv)) return {};
  const char* display = std::getenv("DISPLAY");
  const std::string name = display ? display : "(DISPLAY is not set)";
  return fail_text(ErrorKind::Unsupported, "cannot open display: " + name);
}

// Must run on the thread that will run the loop: that thread is recorded here as the main one. GTK
// has to be initialized before, or there is no default screen to watch.
GtkShell::GtkShell(GtkShellOptions options)
    : options_(options), main_thread_(std::this_thread::get_id()) {
  // Nothing is kept between runs: the configuration lives in our own stores.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data));
  // The context keeps its own reference to the data manager.
  g_object_unref(data);
  if (GdkScreen* screen = gdk_screen_get_default()) {
    composited_ = gdk_screen_is_composited(screen);
    g_signal_connect(screen, "composited-changed",
                     G_CALLBACK(GtkShellCallbacks::composited_changed), this);
  }
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started",
                     G_CALLBACK(GtkShellCallbacks::automation_started), this);
  }
}

GtkShell::~GtkShell() {
  // The order matters: first no command may still be running and calling into the shell, then the
  // tray and the windows go while the context they use still exists. The signal handlers come off
  // last, so none can reach a destroyed shell.
  calls_.stop();
  tray_.reset();
  windows_.clear();
  closed_windows_.clear();
  if (context_) g_signal_handlers_disconnect_by_data(context_.get(), this);
  if (GdkScreen* screen = gdk_screen_get_default())
    g_signal_handlers_disconnect_by_data(screen, this);
  if (!tray_folder_.empty()) {
    // A folder can only be removed when it is empty, so the files written into it go first.
    for (const std::string& file : tray_files_) std::remove(file.c_str());
    std::remove(tray_folder_.c_str());
  }
}

// Ignores a picture with too few bytes: 32 by 32 pixels need 32 * 32 * 4 = 4096. The sizes are
// widened before multiplying, so the product cannot overflow int. Call this before the first tray
// icon, because tray_icon_folder saves this icon only at the moment it creates the folder.
void GtkShell::set_default_icon(std::span<const std::uint8_t> rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() < std::size_t(width) * std::size_t(height) * 4)
    return;
  // Copies the pixels; the pixbuf then holds the copy, so the caller's buffer may go.
  GBytes* bytes = g_bytes_new(rgba.data(), std::size_t(width) * std::size_t(height) * 4);
  icon_ = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(icon_.get());
}

// Answers from the mirror, so any thread may ask. An unknown window and a window without a tint
// both give an empty result.
std::optional<Rgba> GtkShell::backdrop(std::string_view label) const {
  std::lock_guard lock(mirror_mutex_);
  auto found = mirror_.find(label);
  if (found == mirror_.end()) return std::nullopt;
  return found->second.backdrop;
}

bool GtkShell::tray_connected() const { return tray_ && tray_->connected(); }

// On the main thread the task has already run when this returns. Elsewhere success only means that
// it was queued.
Result<void> GtkShell::on_main(std::function<void()> task) const {
  if (on_main_thread()) {
    task();
    return {};
  }
  return loop_.post(std::move(task));
}

// Reads windows_ without a lock, so it is for the main thread only; other threads ask has_window.
WebWindow* GtkShell::find_window(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second.get();
}

// On the main thread the work runs at once. From another thread, the mirror gives an early error
// for an unknown label, and success means only that the work was queued.
Result<void> GtkShell::with_window(std::string_view label, std::function<void(WebWindow&)> work) {
  if (on_main_thread()) {
    WebWindow* window = find_window(label);
    if (!window) return fail(window_not_found(label));
    work(*window);
    return {};
  }
  if (!has_window(label)) return fail(window_not_found(label));
  // The label is copied, as the caller's view may end before the task runs. The window is looked
  // up again because it may have closed in between, in which case the work is silently skipped.
  return loop_.post([this, label = std::string(label), work = std::move(work)] {
    if (WebWindow* window = find_window(label)) work(*window);
  });
}

// Returns true only when the stored state really changed, so repeated toolkit signals for the same
// state lead to one event. A label that is already gone also gives false.
bool GtkShell::update_mirror(std::string_view label, WindowState state) {
  std::lock_guard lock(mirror_mutex_);
  auto found = mirror_.find(label);
  if (found == mirror_.end()) return false;
  WindowState& current = found->second.state;
  if (current.visible == state.visible && current.minimized == state.minimized &&
      current.focused == state.focused)
    return false;
  current = state;
  return true;
}

// Call this without holding mirror_mutex_, since a hook may ask the shell about its windows.
// Without a hook the answer is false.
bool GtkShell::deliver_window_event(std::string_view label, const WindowEvent& event) {
  return hooks_.window_event && hooks_.window_event(label, event);
}

void GtkShell::emit_json(std::string_view event, std::string payload_json,
                    std::optional<std::string_view> target) {
  // The script is built on the calling thread and the target copied, so nothing in the task refers
  // to the caller's strings. Without a target every window gets the event; an unknown target
  // reaches none, and no error is reported.
  on_main([this, script = event_script(event, payload_json),
           target = target ? std::optional<std::string>(*target) : std::nullopt] {
    for (const auto& [label, window] : windows_)
      if (!target || *target == label) window->evaluate(script, /*app_only=*/true);
  });
}

// Also true for a label that create_window has reserved but whose window has not been opened yet.
bool GtkShell::has_window(std::string_view label) const {
  std::lock_guard lock(mirror_mutex_);
  return mirror_.contains(label);
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(mirror_mutex_);
  std::vector<std::string> labels;
  labels.reserve(mirror_.size());
  for (const auto& [label, window] : mirror_) labels.push_back(label);
  return labels;
}

// For a label that is reserved but not yet opened, this is the default state.
std::optional<WindowState> GtkShell::window_state(std::string_view label) const {
  std::lock_guard lock(mirror_mutex_);
  auto found = mirror_.find(label);
  if (found == mirror_.end()) return std::nullopt;
  return found->second.state;
}

// From another thread, true means that the request was queued for a known window, not that the
// window is already showing. The same holds for hiding and minimizing.
bool GtkShell::show_window(std::string_view label) {
  return with_window(label, [](WebWindow& window) { window.show(); }).has_value();
}

bool GtkShell::hide_window(std::string_view label) {
  return with_window(label, [](WebWindow& window) { window.hide(); }).has_value();
}

bool GtkShell::minimize_window(std::string_view label) {
  return with_window(label, [](WebWindow& window) { window.minimize(); }).has_value();
}

Result<void> GtkShell::create_window(const WindowSpec& spec) {
  {
    // The label is taken at once, so a second create from another thread
    // fails even before the first window exists.
    std::lock_guard lock(mirror_mutex_);
    if (mirror_.contains(spec.label)) return fail(window_label_taken(spec.label));
    mirror_.emplace(spec.label, MirroredWindow{});
  }
  // The lock is released before this point because on the main thread open_window runs right here,
  // and reporting its first state takes the same mutex.
  Result<void> opened = on_main([this, spec] { open_window(spec); });
  if (!opened) {
    std::lock_guard lock(mirror_mutex_);
    // The window will never open, so its reserved label is given back for a later attempt.
    mirror_.erase(spec.label);
  }
  return opened;
}

void GtkShell::open_window(const WindowSpec& spec) {
  // WebKit must know the schemes before a view loads its first page, also when a window is opened
  // before run is called.
  ensure_schemes();
  auto window = std::make_unique<WebWindow>(
      static_cast<WebWindowHost&>(*this), spec, WebWindowSetup{.context = context_.get(), .automation = options_.automation});
  // Moving the owner into the map does not move the window itself, so this reference stays good.
  WebWindow& opened = *window;
  // Known by its label before it shows, so hooks that hear its first state
  // change can already reach it.
  windows_.insert_or_assign(spec.label, std::move(window));
  // A window that starts hidden gets no show call to report from, so its state is compared with
  // the mirror directly. If it equals the default state stored there, no event is sent.
  if (spec.visible)
    opened.show();
  else
    window_state_changed(opened);
}

Result<void> GtkShell::present_window(std::string_view label) {
  return with_window(label, [](WebWindow& window) { window.present(); });
}

Result<void> GtkShell::request_close(std::string_view label) {
  return with_window(label, [](WebWindow& window) { window.request_close(); });
}

Result<void> GtkShell::destroy_window(std::string_view label) {
  return with_window(label, [](WebWindow& window) { window.destroy(); });
}

Result<void> GtkShell::set_window_title(std::string_view label, std::string_view title) {
  return with_window(label,
                     [title = std::string(title)](WebWindow& window) { window.set_title(title); });
}

Result<void> GtkShell::operate_window(std::string_view label, const WindowOperation& operation) {
  return with_window(label, [operation](WebWindow& window) { window.operate(operation); });
}

// Records the tint in the mirror before the window changes, so backdrop gives the new value at
// once. Removing a tint works without a compositing manager; only setting one needs it. The lock
// ends before with_window, which may take the same mutex through has_window.
Result<void> GtkShell::set_window_backdrop(std::string_view label, std::optional<Rgba> tint) {
  {
    std::lock_guard lock(mirror_mutex_);
    auto found = mirror_.find(label);
    if (found == mirror_.end()) return fail(window_not_found(label));
    if (tint && !composited_)
      return fail_text(ErrorKind::Unsupported, std::string(kNoCompositorText));
    found->second.backdrop = tint;
  }
  return with_window(label, [tint](WebWindow& window) { window.set_backdrop(tint); });
}

Result<void> GtkShell::set_webview_visible(std::string_view label, bool visible) {
  return with_window(label, [visible](WebWindow& window) { window.set_view_visible(visible); });
}

Result<void> GtkShell::evaluate_script(std::string_view label, std::string script) {
  return with_window(label, [script = std::move(script)](WebWindow& window) {
    window.evaluate(script, /*app_only=*/false);
  });
}

Result<void> GtkShell::reload(std::string_view label) {
  return with_window(label, [](WebWindow& window) { window.reload(); });
}

Result<std::vector<MonitorInfo>> GtkShell::monitors() const {
  if (on_main_thread()) return read_monitors();
  // The promise is shared with the task because this thread may give up after the limit while the
  // task is still queued; a late answer then still has a valid place to go.
  auto answer = std::make_shared<std::promise<Result<std::vector<MonitorInfo>>>>();
  auto result = answer->get_future();
  TX_TRY(loop_.post([answer] { answer->set_value(read_monitors()); }));
  // The loop may end before it runs the request.
  if (result.wait_for(kMainThreadAnswerLimit) != std::future_status::ready)
    return fail(main_loop_ended());
  return result.get();
}

// Creates the folder on first use and returns the same one afterwards. After a failure it returns
// an empty string and tray_folder_ stays empty, so the next call tries again.
std::string GtkShell::tray_icon_folder() {
  if (!tray_folder_.empty()) return tray_folder_;
  // A private folder: the indicator protocol names icons by file, and nothing
  // may sit under a predictable name in a shared folder.
  GError* error = nullptr;
  gchar* folder = g_dir_make_tmp("tarvex-tray-XXXXXX", &error);
  if (!folder) {
    g_error_free(error);
    return {};
  }
  tray_folder_ = folder;
  g_free(folder);
  if (icon_) {
    const std::string path = tray_folder_ + "/" + kTrayIconName + ".png";
    // Only files that were really written are recorded; the destructor deletes exactly those. A
    // failed save does not make the folder unusable for other pictures.
    if (gdk_pixbuf_save(icon_.get(), path.c_str(), "png", &error, nullptr)) {
      tray_files_.push_back(path);
    } else {
      g_clear_error(&error);
    }
  }
  return tray_folder_;
}

// Writes the picture as a file and returns its icon name without folder or extension: an image
// named "paused" gives kTrayIconName followed by "-paused". An empty result means that the picture
// cannot be used.
std::string GtkShell::tray_image_name(const TrayImage& image) {
  const std::string folder = tray_icon_folder();
  if (folder.empty() || image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < std::size_t(image.width) * std::size_t(image.height) * 4)
    return {};
  const std::string name = std::string(kTrayIconName) + "-" + image.name;
  const std::string path = folder + "/" + name + ".png";
  // Each name is written once. New pixels under a name already used would not be saved, so
  // different pictures need different names.
  if (std::find(tray_files_.begin(), tray_files_.end(), path) != tray_files_.end()) return name;
  // The pixbuf borrows the pixels without copying them, which is enough because it is saved and
  // dropped before the image can go away.
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4,
      nullptr, nullptr));
  GError* error = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
    g_clear_error(&error);
    return {};
  }
  tray_files_.push_back(path);
  return name;
}

Result<void> GtkShell::set_tray_icon(std::optional<TrayIconSpec> spec) {
  // Answered, not fire-and-forget: a window is hidden behind the icon only
  // when a host can really show it.
  auto apply = [this](std::optional<TrayIconSpec> spec) -> Result<void> {
    // The old icon goes first in every case: an empty spec means just that, and when the new icon
    // cannot be shown, none is left.
    tray_.reset();
    if (!spec) return {};
    if (!notification_area_available())
      return fail_text(ErrorKind::Unsupported, std::string(kNoNotificationAreaText));
    // The choice goes from the picture in the spec to the default icon and then to the themed
    // fallback. With neither picture nor default icon, the name stays empty, no folder is made and
    // the fallback name is used.
    std::string name = spec->image ? tray_image_name(*spec->image) : std::string();
    if (name.empty() && icon_) name = kTrayIconName;
    const std::string folder = name.empty() ? std::string() : tray_icon_folder();
    tray_ = std::make_unique<TrayIcon>(std::move(*spec), folder,
                                       folder.empty() ? kFallbackTrayIconName : name);
    return {};
  };
  if (on_main_thread()) return apply(std::move(spec));
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto result = answer->get_future();
  TX_TRY(loop_.post([answer, apply, spec = std::move(spec)]() mutable {
    answer->set_value(apply(std::move(spec)));
  }));
  // Running out of time does not withdraw the request: the loop may still apply it later.
  if (result.wait_for(kMainThreadAnswerLimit) != std::future_status::ready)
    return fail(main_loop_ended());
  return result.get();
}

// Swaps the picture of the existing tray icon without recreating it, and fails when there is none.
Result<void> GtkShell::set_tray_icon_image(TrayImage image) {
  return answer_on_main<void>([this, image = std::move(image)]() -> Result<void> {
    if (!tray_) return fail_text(ErrorKind::NotFound, "no tray icon");
    const std::string name = tray_image_name(image);
    if (name.empty()) return fail_text(ErrorKind::Io, "the tray picture could not be written");
    tray_->set_icon(name);
    return {};
  });
}

// Runs work on the main thread and returns its result to the caller, blocking any other thread
// until then. Use bounded for quick questions; a call that waits for the user passes false and may
// take as long as the user does.
template <class T>
Result<T> GtkShell::answer_on_main(std::function<Result<T>()> work, bool bounded) const {
  if (on_main_thread()) return work();
  auto answer = std::make_shared<std::promise<Result<T>>>();
  auto result = answer->get_future();
  TX_TRY(loop_.post([answer, work = std::move(work)] { answer->set_value(work()); }));
  // After the limit the caller is told that the loop has ended, but a task that is still queued
  // may run later; the shared promise keeps that valid.
  if (bounded && result.wait_for(kMainThreadAnswerLimit) != std::future_status::ready)
    return fail(main_loop_ended());
  try {
    // Dropped unrun, the promise breaks and the wait ends.
    return result.get();
  } catch (const std::future_error&) {
    return fail(main_loop_ended());
  }
}

// Waits without a limit because the menu stays open until the user decides. The window is looked
// up inside the task, on the main thread, as it may have closed since the call was made.
Result<std::optional<std::string>> GtkShell::show_popup_menu(
    std::string_view label, int x, int y, const std::vector<PopupMenuEntry>& entries) {
  return answer_on_main<std::optional<std::string>>(
      [this, label = std::string(label), x, y, entries]() -> Result<std::optional<std::string>> {
        const WebWindow* window = find_window(label);
        if (window == nullptr) return fail(window_not_found(label));
        return run_popup_menu(GTK_WIDGET(window->view()), x, y, entries);
      },
      /*bounded=*/false);
}

// Follows the pattern of show_popup_menu: the caller is blocked for the whole drag, with no time
// limit.
Result<std::uint32_t> GtkShell::drag_files_out(std::string_view label,
                                               const std::vector<std::string>& paths,
                                               std::uint32_t effect) {
  return answer_on_main<std::uint32_t>(
      [this, label = std::string(label), paths, effect]() -> Result<std::uint32_t> {
        const WebWindow* window = find_window(label);
        if (window == nullptr) return fail(window_not_found(label));
        return run_file_drag(GTK_WIDGET(window->view()), paths, effect);
      },
      /*bounded=*/false);
}

// The mount may involve the user, so it too has no time limit; the window's toplevel is passed
// along for it.
Result<ShareMountOutcome> GtkShell::mount_network_share(std::string_view label,
                                                       const std::string& uri) {
  return answer_on_main<ShareMountOutcome>(
      [this, label = std::string(label), uri]() -> Result<ShareMountOutcome> {
        const WebWindow* window = find_window(label);
        if (window == nullptr) return fail(window_not_found(label));
        return run_share_mount(GTK_WINDOW(window->toplevel()), uri);
      },
      /*bounded=*/false);
}

Result<ModifierKeys> GtkShell::modifier_keys() const {
  return answer_on_main<ModifierKeys>([] { return read_modifier_keys(); });
}

// The window label is not used, because the clipboard belongs to the whole program and not to one
// window.
Result<void> GtkShell::set_file_clipboard(std::string_view, const std::vector<std::string>& paths,
                                          ClipboardEffect effect) {
  return answer_on_main<void>([paths, effect]() -> Result<void> {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail_text(ErrorKind::Unsupported, "no clipboard");
    return offer_files_on_clipboard(clipboard, file_clipboard_contents(paths, effect));
  });
}

Result<void> GtkShell::show_open_with_chooser(std::string_view label, const std::string& path) {
  return answer_on_main<void>([this, label = std::string(label), path]() -> Result<void> {
    const WebWindow* window = find_window(label);
    // A window that is gone is no error here: the chooser then opens without a parent. The call
    // returns once the dialog is shown, before the user has chosen anything.
    show_app_chooser(window ? GTK_WINDOW(window->toplevel()) : nullptr, path);
    return {};
  });
}

// Takes no lock, although the hooks are read on the main thread and on the call thread, so set
// them before either is active.
void GtkShell::set_hooks(ShellHooks hooks) { hooks_ = std::move(hooks); }

// Both run and open_window call this, and whichever comes first does the work. Schemes added to
// the hooks after that are not registered.
void GtkShell::ensure_schemes() {
  if (schemes_registered_) return;
  schemes_registered_ = true;
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  for (const auto& [scheme, handler] : hooks_.uri_schemes) {
    // WebKit owns the binding from here and deletes it with the function passed last.
    webkit_web_context_register_uri_scheme(
        context_.get(), scheme.c_str(), GtkShellCallbacks::scheme_request,
        new GtkShellCallbacks::SchemeBinding{this, scheme},
        [](gpointer data) { delete static_cast<GtkShellCallbacks::SchemeBinding*>(data); });
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Viewer files are fetched from the application's pages.
    if (scheme == "asset")
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

// Always queues the task, even when called on the main thread, unlike on_main. The caller's own
// work is therefore finished before the task starts.
Result<void> GtkShell::run_on_main_thread(std::function<void()> task) {
  return loop_.post(std::move(task));
}

int GtkShell::run() {
  ensure_schemes();
  if (hooks_.ready) {
    // Posted rather than called, so the ready hook runs inside the running loop and can use
    // everything that depends on it. If it fails, the loop is ended with code 101.
    loop_.post([this] {
      if (Result<void> ready = hooks_.ready(); !ready) {
        std::fprintf(stderr, "Tarvex could not start: %s\n", ready.error().text().c_str());
        terminate(101);
      }
    });
  }
  const int code = loop_.run();
  // No page is left to answer: calls still queued are dropped.
  calls_.stop();
  return code;
}

// A hook that returns true keeps the program running. terminate does not ask the hook, so it suits
// a failure that must end the program.
void GtkShell::request_exit(int code) {
  if (hooks_.exit_requested && hooks_.exit_requested(code)) return;
  loop_.quit(code);
}

// Fails once an exit is already under way. Success does not promise an end, since the hook may
// still refuse.
Result<void> GtkShell::exit(int code) {
  if (loop_.exit_requested()) return fail(main_loop_ended());
  return on_main([this, code] { request_exit(code); });
}

void GtkShell::terminate(int code) { loop_.quit(code); }

bool GtkShell::media_key_pressed(WebWindow& window, const char* key_name) {
  return hooks_.media_key && key_name != nullptr && hooks_.media_key(window.label(), key_name);
}

bool GtkShell::window_close_requested(WebWindow& window) {
  return deliver_window_event(window.label(), WindowEvent{.kind = WindowEventKind::CloseRequested});
}

void GtkShell::window_destroyed(WebWindow& window) {
  // Copied first, because the label is needed after the window has left the maps.
  const std::string label = window.label();
  // The pointer is compared as well as the label, so a different window registered under the same
  // label is not removed by mistake.
  if (auto found = windows_.find(label); found != windows_.end() && found->second.get() == &window) {
    // Kept until the loop is idle again: the window's own signal handler
    // and the hooks may still be on the stack.
    closed_windows_.push_back(std::move(found->second));
    windows_.erase(found);
    loop_.post([this] { closed_windows_.clear(); });
  }
  {
    // The label is free before the Destroyed event goes out, so the hook can open a new window
    // with the same label.
    std::lock_guard lock(mirror_mutex_);
    mirror_.erase(label);
  }
  deliver_window_event(label, WindowEvent{.kind = WindowEventKind::Destroyed});
  // Checked after the hook has run: a window it opened on this thread is already in windows_ and
  // keeps the program alive.
  if (windows_.empty()) request_exit(0);
}

void GtkShell::window_state_changed(WebWindow& window) {
  const WindowState state = window.state();
  // The mirror is updated before the event is sent, so a hook that asks for window_state sees the
  // new state.
  if (update_mirror(window.label(), state))
    deliver_window_event(window.label(),
                         WindowEvent{.kind = WindowEventKind::StateChanged, .state = state});
}

void GtkShell::web_process_terminated(WebWindow& window, int reason) {
  deliver_window_event(window.label(), WindowEvent{.kind = WindowEventKind::WebProcessTerminated,
                                                   .termination_reason = reason});
}

// Moves a page call from the main thread to the call thread. The reply is wrapped so that the
// command may answer from any thread, at once or later, while the reply object itself is used and
// deleted on the main one.
void GtkShell::page_called(WebWindow& window, PageCall call, std::unique_ptr<PageReply> reply) {
  auto pending = std::make_shared<GtkShellCallbacks::PendingPageReply>(*this, std::move(reply));
  IncomingCall incoming{
      .window = window.label(),
      .command = std::move(call.command),
      .args_json = std::move(call.args_json),
      .respond = [pending](bool ok, std::string body) {
        pending->respond(pending, ok, std::move(body));
      },
  };
  // Commands run one after another on the call thread, so a slow one delays later calls but not
  // the windows. Once that thread is stopping, push refuses the work; the call is then dropped and
  // its reply deleted on the main thread.
  calls_.push([this, incoming = std::move(incoming)]() mutable {
    if (hooks_.call)
      hooks_.call(std::move(incoming));
    else
      incoming.respond(false, "no command handler is installed");
  });
}

}  // namespace tx::shell::gtk
