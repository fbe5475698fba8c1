/*
 * Builds the scripts that link a page to the shell and checks the messages the page sends back.
 * bridge_script places a token inside a function given to the page, that function sends the token
 * with each command as JSON text, and read_page_message accepts the text only when the token
 * matches. Both must therefore be given the same token, as made by make_bridge_token. event_script
 * covers the other direction, from shell to page.
 */
#include "shell/gtk/page_bridge.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <random>

#include "json/json.h"

namespace tx::shell::gtk {
namespace {

// A message without args keeps the empty object and reaches the caller as "{}".
struct PageMessage {
  std::string token;
  std::string cmd;
  json::Value args = json::Value::object();
};

// Quotes and escapes the text, so it can be inserted into a script as a string literal; the 2
// extra bytes are for the quotes.
std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json::Writer writer(out);
  writer.string(text);
  return out;
}

// Visits every byte even after a mismatch, so the time taken does not show how much of the start
// was right.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

}  // namespace
}  // namespace tx::shell::gtk

// Must be declared before from_text is used with PageMessage. Only cmd has to be present; a
// missing token stays empty and then fails the comparison.
template <>
struct tx::json::RecordTraits<tx::shell::gtk::PageMessage> {
  using R = tx::shell::gtk::PageMessage;
  static constexpr std::string_view name = "PageMessage";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      defaulted("token", &R::token),
      required("cmd", &R::cmd),
      defaulted("args", &R::args),
  };
};

namespace tx::shell::gtk {

// Strips leading slashes so exactly one follows the origin: "//a/b.html" ends as "/a/b.html", and
// an empty path as "/".
std::string app_page_url(std::string_view content_path) {
  while (content_path.starts_with('/')) content_path.remove_prefix(1);
  std::string url(kAppOrigin);
  url += '/';
  url += content_path;
  return url;
}

// The character after the origin must be a slash or the end; otherwise a longer host name that
// begins with the same text would pass.
bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  uri.remove_prefix(kAppOrigin.size());
  return uri.empty() || uri.front() == '/';
}

std::string make_bridge_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A call may deliver fewer bytes than asked: after 10, the next asks for 6 at offset 10. An
    // interrupted call is simply repeated.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // Kernels without getrandom(2): the library's device-backed source.
      std::random_device device;
      // Refills all 16 bytes, including those already obtained, so `filled` no longer matters and
      // the loop is left.
      for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
      break;
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    // High half first: 0xa7 becomes "a7", giving 32 characters in total.
    token += kDigits[byte >> 4];
    token += kDigits[byte & 0x0f];
  }
  return token;
}

std::string bridge_script(std::string_view token, std::string_view media_base) {
  // The handler is captured at document start, before any page script runs,
  // so a page cannot swap it for something that records the token.
  std::string script =
      "(() => {\n"
      "  const handler = window.webkit.messageHandlers.";
  script += kMessageHandlerName;
  script +=
      ";\n"
      "  const stringify = JSON.stringify;\n"
      "  const token = ";
  script += json_string(token);
  // stringify is captured early for the same reason as the handler. Undefined args become {},
  // since JSON would drop the field. Properties defined this way cannot be reassigned or redefined
  // by the page.
  script +=
      ";\n"
      "  const call = (cmd, args) => handler.postMessage(\n"
      "      stringify({token, cmd, args: args === undefined ? {} : args}));\n"
      "  Object.defineProperty(window, \"__TX_IPC__\", {value: Object.freeze(call)});\n";
  if (!media_base.empty()) {
    script += "  Object.defineProperty(window, \"__TX_MEDIA_BASE__\", {value: ";
    script += json_string(media_base);
    script += "});\n";
  }
  script += "})();\n";
  return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // A page that has not set its event function ignores the event; nothing is queued for later.
  std::string script = "window.__TX_EVENT__ && window.__TX_EVENT__(";
  script.reserve(script.size() + event.size() + payload_json.size() + 16);
  script += json_string(event);
  script += ',';
  // The payload is already JSON and is quoted once more, so the page receives text to parse:
  // {"a":1} arrives as a string, not an object.
  script += json_string(payload_json);
  script += ");";
  return script;
}

Result<PageCall> read_page_message(std::string_view text, std::string_view expected_token) {
  PageMessage message;
  try {
    message = json::from_text<PageMessage>(text);
  } catch (const json::Error& error) {
    return fail_text(ErrorKind::Invalid, std::string("invalid IPC message: ") + error.what());
  }
  // An empty expected token refuses everything; otherwise a message without a token would match
  // it.
  if (expected_token.empty() || !same_secret(message.token, expected_token))
    return fail_text(ErrorKind::Denied, std::string(kRefusedSenderText));
  return PageCall{std::move(message.cmd), json::to_text(message.args)};
}

}  // namespace tx::shell::gtk
