// The values that cross the shell interface: window descriptions and states,
// monitors, the tray icon, calls and content requests from pages, and the
// hooks through which the application answers the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "records/monitor_records.h"

namespace tx::shell {

// The label of the application's main window, the one every other window
// answers to.
inline constexpr std::string_view kMainWindow = "main";

// What a paste of files put on the clipboard does with them.
enum class ClipboardEffect : std::uint8_t { Copy, Move };

// How a sign-in to a network share through the desktop ended: mounted (or
// already mounted), cancelled by the user, or refused with the desktop's own
// error code.
struct ShareMountOutcome {
  enum class Kind : std::uint8_t { Mounted, Cancelled, Failed };
  Kind kind = Kind::Mounted;
  int code = 0;  // the desktop's error code when Failed
};

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 0;
};

// One window with a web view. Sizes are logical pixels.
struct WindowSpec {
  std::string label;
  // A path inside the application's own content ("index.html").
  std::string url = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  // The loopback media origin's base for this window, its secret included
  // ("http://127.0.0.1:{port}/{secret}/"), given to the page at document
  // start; empty for none. Never logged.
  std::string media_base;
};

// The edge or corner a pointer resize starts from.
enum class ResizeEdge : std::uint8_t { East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West };

// A window size (width, height) or position (x, y): in physical pixels of
// the display, or in logical units that the display's scale turns into pixels.
struct WindowExtent {
  bool logical = false;
  double first = 0;
  double second = 0;
};

// One thing done to a window on its page's behalf (a viewer handling its own
// window).
struct WindowOperation {
  enum class Kind : std::uint8_t {
    Show,
    Minimize,
    Maximize,
    Unmaximize,
    Focus,
    StartMove,       // the pointer moves the window until its button is released
    StartResize,     // the same for a resize from `edge`
    SetFullscreen,   // `on`
    SetAlwaysOnTop,  // `on`
    SetSize,         // `extent`
    SetPosition,     // `extent`
  };
  Kind kind = Kind::Show;
  bool on = false;
  WindowExtent extent;
  ResizeEdge edge = ResizeEdge::SouthEast;
};

// One display monitor; the work area leaves out panels and docks. The shell
// reports monitors in the very form the interface receives them.
using MonitorInfo = records::MonitorWorkArea;

struct TrayMenuEntry {
  std::string id;
  std::string label;
};

// A picture for the notification area: straight RGBA, row by row. The name
// tells pictures apart (hosts cache them by name).
struct TrayImage {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct TrayIconSpec {
  std::string id;
  std::string tooltip;
  // The application's icon when absent.
  std::optional<TrayImage> image;
  std::vector<TrayMenuEntry> menu;
  // Called on the main thread.
  std::function<void(std::string_view entry_id)> on_menu;
  std::function<void()> on_activate;
};

// The modifier keys held at a moment.
struct ModifierKeys {
  bool control = false;
  bool shift = false;
  bool alt = false;
};

// One entry of a pop-up menu.
struct PopupMenuEntry {
  std::string id;
  std::string label;
};

enum class WindowEventKind {
  CloseRequested,        // the user or request_close() asks to close
  Destroyed,             // the window is gone
  StateChanged,          // visible / minimised / focused changed
  WebProcessTerminated,  // the page's renderer process ended
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::StateChanged;
  WindowState state;
  // For WebProcessTerminated: 0 crashed, 1 exceeded memory, 2 terminated
  // by the application.
  int termination_reason = 0;
};

// A command call from a page. `respond` must be called exactly once, from
// any thread: ok with the reply's JSON text, or not ok with the error text.
struct IncomingCall {
  std::string window;
  std::string command;
  std::string args_json;  // "{}" when the page sent no arguments
  std::function<void(bool ok, std::string body)> respond;
};

struct SchemeRequest {
  std::string window;
  std::string uri;
  std::string path;  // still percent-encoded, with its leading "/"
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A response body read from an open file while it is sent, for a file too
// large to hold in memory. Owns the descriptor until the shell takes it.
class SchemeFileBody {
 public:
  SchemeFileBody(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  ~SchemeFileBody();
  SchemeFileBody(const SchemeFileBody&) = delete;
  SchemeFileBody& operator=(const SchemeFileBody&) = delete;

  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  // Hands the descriptor over (-1 once taken).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent in place of `body` when present; a read error after the headers
  // aborts the response.
  std::shared_ptr<SchemeFileBody> file_body;
};

// Handlers may answer later and from any thread.
using SchemeHandler =
    std::function<void(SchemeRequest request, std::function<void(SchemeResponse)> respond)>;

// How the application answers the shell. Every hook runs on the main thread
// except `call` and scheme handlers, which must not block it.
struct ShellHooks {
  // The setup hook: called once when the loop runs and the configured
  // windows exist. A failure stops the program (exit code 101).
  std::function<Result<void>()> ready;
  // Returns true to hold the event (only CloseRequested can be held).
  std::function<bool(std::string_view label, const WindowEvent& event)> window_event;
  // Returns true to hold an exit request.
  std::function<bool(int code)> exit_requested;
  // A media key ("XF86AudioNext" and its kin) pressed in the window;
  // returns true when handled, else the window handles it as usual.
  std::function<bool(std::string_view label, std::string_view key_name)> media_key;
  std::function<void(IncomingCall call)> call;
  // Custom URI schemes by name ("tarvex" for the application's own content,
  // "asset" for viewer files).
  std::map<std::string, SchemeHandler, std::less<>> uri_schemes;
};

}  // namespace tx::shell
