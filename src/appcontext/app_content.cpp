/*
 * Answers a request path with an embedded asset. The path is normalised, up to four table keys are
 * tried in order, and the first hit is packed with its content type and, for HTML pages under a
 * configured policy, the completed policy text. The built-in configuration is created once and
 * then shared by reference.
 */
#include "appcontext/app_content.h"

#include <array>

#include "appcontext/content_policy.h"
#include "appcontext/content_types.h"

namespace tx::appcontext {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound admits an escape that ends the text: "%41" has size 3, so 0 + 2 < 3 holds and the
    // result is 4 * 16 + 1 = 65, "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string relative_request_path(std::string_view request_path) {
  // The trailing slash goes before decoding and the leading one after it, so a "%2F" at the end
  // survives as "/" while one at the very front is dropped.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

ServedContent make_response(const ApplicationConfig& config, const AssetSource& assets,
                            std::string key, std::string bytes) {
  ServedContent served;
  // The type must be read before key is moved from; afterwards only served.key is usable. It
  // follows the matched key, so a route that falls back to the start page takes the type of
  // "/index.html".
  served.content_type = std::string(content_type_for(key));
  served.key = std::move(key);
  served.bytes = std::move(bytes);
  if (served.key.ends_with(".html") && config.content_security_policy) {
    served.content_security_policy = complete_content_policy(
        *config.content_security_policy, assets.page_csp_hashes(served.key));
  }
  return served;
}

}  // namespace

std::optional<ServedContent> serve_app_content(const AssetSource& assets,
                                               const ApplicationConfig& config,
                                               std::string_view request_path) {
  const std::string path = relative_request_path(request_path);
  // A key is the path's segments joined by "/" behind a leading "/": the
  // decoded path with "/" in front.
  const std::array<std::string, 4> keys{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                        std::string("/index.html")};
  for (const std::string& key : keys) {
    if (auto bytes = assets.lookup_asset(key)) {
      return make_response(config, assets, key, std::move(*bytes));
    }
  }
  return std::nullopt;
}

const ApplicationConfig& built_in_config() {
  // Built on the first call, and the language makes that initialisation thread-safe. If building
  // throws, the next call tries again.
  static const ApplicationConfig config = build_application_config();
  return config;
}

}  // namespace tx::appcontext
