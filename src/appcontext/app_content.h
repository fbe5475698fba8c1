// The application's own web content as the shell serves it: the embedded
// asset table built into the executable, the built-in application
// configuration, and the rule that turns a request path into a response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "appcontext/app_config.h"
#include "appcontext/embedded_assets.h"

namespace tx::appcontext {

// What the shell answers for one request of the application's own origin.
struct ServedContent {
  std::string key;           // the table key that was served ("/index.html")
  std::string bytes;         // decoded content
  std::string content_type;  // from the key's extension
  // The completed policy; only for HTML pages.
  std::optional<std::string> content_security_policy;
};

// `request_path` is the path of the request URI (no query or fragment).
// One trailing "/" is dropped, the rest percent-decoded and one leading "/"
// dropped (empty means "index.html"); then the path itself, the path plus
// ".html", the path plus "/index.html" and finally "index.html" are tried,
// so every route of the single-page interface gets the start page. nullopt
// (answer "not found") only when not even the start page exists.
std::optional<ServedContent> serve_app_content(const AssetSource& assets,
                                               const ApplicationConfig& config,
                                               std::string_view request_path);

// The table and configuration built into this executable.
const EmbeddedAssetTable& built_in_assets();
const ApplicationConfig& built_in_config();

}  // namespace tx::appcontext
