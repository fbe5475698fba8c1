/*
 * Turns a JSON options object into a request for a shell window, on behalf of the main window
 * only. The command handler takes the caller's label from the call, not from the options; other
 * callers are refused before the options are looked at. The fields are then checked one by one
 * into a local spec, and the window is requested only after the whole object has passed, so a bad
 * field opens nothing. The functions share no mutable state.
 */
#include "app/window_services/viewer_window_creation.h"

#include <cmath>
#include <string>

#include "core/command_error.h"
#include "viewers/viewer_media_origin.h"

namespace tx::app::window_services {

namespace {

constexpr std::string_view kViewerPrefix = "viewer-";
constexpr std::size_t kMaxLabelBytes = 128;
constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::size_t kMaxTitleBytes = 1024;
// Far beyond any display; keeps GTK's integer geometry clear of overflow.
constexpr double kMaxExtent = 100'000;

constexpr std::string_view kInvalidOptions = "Invalid window options";
constexpr std::string_view kInvalidLabel = "Invalid viewer window label";
constexpr std::string_view kInvalidUrl = "Invalid viewer window page";
constexpr std::string_view kMainOnly = "Only the main window opens viewer windows";

auto invalid(std::string_view text) { return fail_text(ErrorKind::Invalid, std::string(text)); }

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == ':';
}

// The prefix keeps labels such as "main" and "player" from being requested. The limit counts the
// prefix too, which leaves 121 bytes after "viewer-".
bool is_viewer_window_label(std::string_view label) {
  if (!label.starts_with(kViewerPrefix) || label.size() > kMaxLabelBytes) return false;
  for (char c : label)
    if (!is_label_byte(c)) return false;
  return true;
}

// A page of the application's own content: printable ASCII, no scheme
// (no ':' before the query), no backslash and no ".." segment, so the
// window can only ever load "tarvex://localhost/...".
bool is_app_content_page(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrlBytes) return false;
  // Bytes of 0x80 and above fail whether char is signed or not: signed, they are negative and fall
  // below the space; unsigned, they exceed '~'.
  for (char c : url)
    if (c <= ' ' || c > '~' || c == '\\') return false;
  // The colon and segment tests stop at the query or fragment, so "index.html?t=1:2" passes while
  // "a:b" fails.
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (path.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  // In "a/../b" the first segment covers index 0, the next starts at 2 and is "..", so the page is
  // refused. The last segment ends at path.size(), which puts start one past it and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// An explicit null counts as a missing key, so a page may send null to keep a default. The pointer
// refers into the object and holds only while that object lives unchanged.
const json::Value* member_of(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// True means absent or valid: a missing extent leaves out untouched, and only a wrong type or
// range gives false. Both 1 and 100000 are accepted, 0.5 is not.
bool read_extent(const json::Value& options, std::string_view key, std::optional<double>& out) {
  const json::Value* value = member_of(options, key);
  if (value == nullptr) return true;
  if (!value->is_number()) return false;
  const double number = value->get<double>();
  if (!std::isfinite(number) || number < 1 || number > kMaxExtent) return false;
  out = number;
  return true;
}

// Numbers and strings are not converted: 0, 1 or "true" give false. A missing flag keeps the
// default already held in out.
bool read_flag(const json::Value& options, std::string_view key, bool& out) {
  const json::Value* value = member_of(options, key);
  if (value == nullptr) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

}  // namespace

Result<shell::WindowSpec> read_viewer_window_spec(const json::Value& options) {
  if (!options.is_object()) return invalid(kInvalidOptions);
  const json::Value* label = member_of(options, "label");
  if (label == nullptr || !label->is_string() ||
      !is_viewer_window_label(label->get_ref<const std::string&>()))
    return invalid(kInvalidLabel);

  shell::WindowSpec spec;
  spec.label = label->get<std::string>();
  if (const json::Value* url = member_of(options, "url")) {
    if (!url->is_string() || !is_app_content_page(url->get_ref<const std::string&>()))
      return invalid(kInvalidUrl);
    spec.url = url->get<std::string>();
  }
  if (const json::Value* title = member_of(options, "title")) {
    // The type test must come first, because the string reference may only be taken from a string
    // value. The limit counts bytes, not characters.
    if (!title->is_string() || title->get_ref<const std::string&>().size() > kMaxTitleBytes)
      return invalid(kInvalidOptions);
    spec.title = title->get<std::string>();
  }
  // These two go through optionals so that the spec's own defaults survive when the keys are
  // absent. The four limits are already optionals in the spec and are filled directly.
  std::optional<double> width;
  std::optional<double> height;
  const bool extents_ok =
      read_extent(options, "width", width) && read_extent(options, "height", height) &&
      read_extent(options, "minWidth", spec.min_width) &&
      read_extent(options, "minHeight", spec.min_height) &&
      read_extent(options, "maxWidth", spec.max_width) &&
      read_extent(options, "maxHeight", spec.max_height);
  const bool flags_ok = read_flag(options, "center", spec.center) &&
                        read_flag(options, "visible", spec.visible) &&
                        read_flag(options, "decorations", spec.decorations) &&
                        read_flag(options, "resizable", spec.resizable);
  if (!extents_ok || !flags_ok) return invalid(kInvalidOptions);
  if (width) spec.width = *width;
  if (height) spec.height = *height;
  return spec;
}

Result<void> create_viewer_window(shell::Shell& shell, viewers::ViewerMediaOrigin* media,
                                  std::string_view calling_window, const json::Value& options) {
  if (calling_window != shell::kMainWindow) return fail_text(ErrorKind::Denied, std::string(kMainOnly));
  shell::WindowSpec spec = TX_TRY(read_viewer_window_spec(options));
  return viewers::create_window_with_media_base(shell, media, std::move(spec));
}

void handle_create_webview_window(core::Call& call) {
  const auto options = call.arg<json::Value>("options");
  core::App& app = call.app();
  const Result<void> created = create_viewer_window(
      app.shell(), app.states().find<viewers::ViewerMediaOrigin>(), call.window(), options);
  // The error's text travels to the caller in the exception, so the null reply is reached only
  // once the window was created.
  if (!created) throw CommandError(created.error().text());
  call.reply_null();
}

}  // namespace tx::app::window_services
