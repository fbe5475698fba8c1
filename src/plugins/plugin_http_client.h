// One HTTP exchange through libcurl, as the plugin requests and the catalog
// need it: a handle per call, no proxy, no redirects followed, no cookies,
// no content decoding, a total time-out, a stop token seen between reads,
// and (for outside servers) only addresses the public-address resolver
// vetted. Blocking: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/public_address.h"
#include "url/web_url.h"

namespace tx::plugins {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpHead {
  long status = 0;
  HeaderFields fields;  // in arrival order; names as sent, values trimmed
  std::optional<std::uint64_t> content_length;  // none for chunked or unstated
};

struct HttpExchange {
  url::WebUrl url;
  std::string method = "GET";
  HeaderFields headers;
  std::optional<std::string> body;
  std::optional<std::string> user_agent;
  std::chrono::milliseconds timeout{0};  // the whole exchange; must be positive
  // Set for outside servers: the host name is looked up through it and the
  // client connects only to the vetted addresses.
  std::optional<PublicAddressResolver> resolver;
  const std::optional<std::string>* trust_anchors = nullptr;
  std::stop_token stop;
  // The head of the final response; false ends the exchange (Stopped).
  std::function<bool(const HttpHead&)> on_head;
  // Each piece of the body; false ends the exchange (Stopped).
  std::function<bool(std::string_view)> on_body;
};

enum class HttpStage : std::uint8_t {
  Done,         // the body was read to its end
  Stopped,      // a callback ended it
  Unavailable,  // the client could not be made (the library did not load)
  Unusable,     // the request could not be built (a header, the method)
  NoHead,       // lookup, connection, TLS or protocol failure before the head
  BodyFailed,   // the body broke off
  TimedOut,
  Cancelled,    // the stop token was set
};

struct HttpOutcome {
  HttpStage stage = HttpStage::Done;
  bool head_seen = false;
  HttpHead head;
  std::string description;  // the client's one-line account of a failure
};

HttpOutcome perform_http_exchange(HttpExchange& exchange);

// RFC 9110 token; field values without CR, LF or other controls but TAB.
bool is_http_token(std::string_view text);
bool is_http_field_value(std::string_view text);

}  // namespace tx::plugins
