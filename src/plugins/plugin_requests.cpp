/*
 * Runs both kinds of plugin request through perform_http_exchange, with callbacks that enforce the
 * size limits as data arrives and set a flag when they cut it short. Those flags are read before
 * the outcome's stage, because a stop the callbacks asked for is not a network failure. The bridge
 * makes one exchange with a host matched by its text. The fetch loops over redirects, puts each
 * target through the same URL check as the first address, and shares one deadline among the hops.
 */
#include "plugins/plugin_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "json/utf8.h"
#include "plugins/catalog_client.h"

namespace tx::plugins {
namespace {

using Clock = std::chrono::steady_clock;

// Changes A to Z alone, whatever the locale; bytes of 0x80 and above stay as they are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// TAB and visible ASCII only.
bool is_plain_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

// The body as text; valid UTF-8 (the common case) is kept without a copy.
void make_text(std::string& body) {
  // A body that isn't UTF-8 is converted with loss instead of being refused, so a plugin can't get
  // binary data back byte for byte. The size limits have been applied to the raw bytes by then.
  if (!json::is_valid_utf8(body)) body = json::decode_utf8_lossy(body);
}

std::unexpected<Error> request_error(std::string text) {
  return fail_text(ErrorKind::Other, std::move(text));
}

}  // namespace

bool check_local_bridge_url(const url::WebUrl& url) {
  if (url.scheme != "http" && url.scheme != "https") return false;
  if (!url.host) return false;
  const std::string host = lower_ascii(*url.host);
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// HTTP field names ignore case, so the name is lowered first and "Content-Length" matches
// "content-length".
bool is_refused_bridge_header(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kRefused = {
      "host", "upgrade", "connection", "content-length", "proxy-authenticate", "proxy-authorization"};
  const std::string lowered = lower_ascii(name);
  return std::find(kRefused.begin(), kRefused.end(), lowered) != kRefused.end();
}

Result<PluginHttpResponse> plugin_local_http_request(const PluginHttpRequest& request,
                                                     std::stop_token stop) {
  auto url = url::parse_url(request.url);
  if (!url) return request_error("Invalid URL: " + url.error().text());
  if (!check_local_bridge_url(*url)) return request_error(std::string(kBridgeRefused));
  const std::string method = request.method.value_or("GET");
  if (!is_http_token(method)) return request_error("Invalid HTTP method: invalid HTTP method");
  // A missing timeout becomes 15,000 ms and a long one is cut: 90,000 gives 60,000, while 5,000
  // stays.
  const std::uint64_t timeout_ms =
      std::min(request.timeout_ms.value_or(kLocalBridgeDefaultTimeoutMs), kLocalBridgeTimeoutLimitMs);

  const std::string limit_text = fmt::format("Response exceeded {} bytes", kLocalBridgeResponseLimit);
  bool too_large = false;
  PluginHttpResponse response;
  HttpExchange exchange;
  exchange.url = std::move(*url);
  exchange.method = method;
  for (const auto& [name, value] : request.headers) {
    // A refused header is dropped without an error and the request goes ahead.
    if (!is_refused_bridge_header(name)) exchange.headers.emplace_back(name, value);
  }
  exchange.body = request.body;
  exchange.timeout = std::chrono::milliseconds(timeout_ms);
  exchange.stop = std::move(stop);
  exchange.on_head = [&](const HttpHead& head) {
    // A declared length over the limit ends the exchange before the body is taken in. The length
    // may be absent, so on_body counts as well.
    if (head.content_length && *head.content_length > kLocalBridgeResponseLimit) {
      too_large = true;
      return false;
    }
    if (head.content_length) response.body.reserve(static_cast<std::size_t>(*head.content_length));
    return true;
  };
  exchange.on_body = [&](std::string_view piece) {
    // The stored body never exceeds the limit, so the subtraction can't wrap. Exactly 5,242,880
    // bytes pass; a piece that doesn't fit is dropped whole, as the response is refused anyway.
    if (piece.size() > kLocalBridgeResponseLimit - response.body.size()) {
      too_large = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };

  const HttpOutcome outcome = perform_http_exchange(exchange);
  if (too_large) return request_error(limit_text);
  if (outcome.stage != HttpStage::Done) return request_error(outcome.description);

  response.status = static_cast<std::uint16_t>(outcome.head.status);
  // An HTTP error status is still a successful result: a 404 comes back with `ok` false and its
  // body.
  response.ok = response.status >= 200 && response.status <= 299;
  for (const auto& [name, value] : outcome.head.fields) {
    // Repeated fields share one lower-case key, so the last plain value wins.
    if (is_plain_field_value(value)) response.headers[lower_ascii(name)] = value;
  }
  make_text(response.body);
  return response;
}

Result<url::WebUrl> validate_fetch_url(std::string_view text) {
  if (text.empty() || text.size() > kFetchUrlLimitBytes) return request_error(std::string(kFetchInvalid));
  auto url = url::parse_url(text);
  if (!url) return request_error(std::string(kFetchInvalid));
  const bool allowed = (url->scheme == "http" || url->scheme == "https") && url->host &&
                       !url->host->empty() && url->username.empty() && url->password.empty() &&
                       url->host_kind == url::HostKind::Domain;
  if (!allowed) return request_error(std::string(kFetchNotAllowed));
  return std::move(*url);
}

// An absent value stays absent, but an empty one is invalid. Control characters other than TAB are
// refused, above all CR and LF, which could end the header line and begin another.
Result<std::optional<std::string>> validate_fetch_accept(const std::optional<std::string>& accept) {
  if (!accept) return std::optional<std::string>();
  const bool valid = !accept->empty() && accept->size() <= kFetchAcceptLimitBytes &&
                     std::none_of(accept->begin(), accept->end(), [](char c) {
                       // Where char is signed, a byte such as 0xE9 would be negative without this
                       // cast and count as a control character.
                       const auto byte = static_cast<unsigned char>(c);
                       return (byte <= 0x1F && byte != '\t') || byte == 0x7F;
                     });
  if (!valid) return request_error(std::string(kFetchInvalid));
  return accept;
}

HttpHeaderMap collect_fetch_response_headers(const HeaderFields& fields) {
  static constexpr std::array<std::string_view, 5> kReported = {
      "content-type", "content-length", "etag", "last-modified", "cache-control"};
  HttpHeaderMap headers;
  for (const auto name : kReported) {
    // The first field of a name decides. If its value is too long or not plain, the name is left
    // out even when a later duplicate would pass.
    const auto first = std::find_if(fields.begin(), fields.end(), [&](const auto& field) {
      return lower_ascii(field.first) == name;
    });
    if (first == fields.end()) continue;
    const std::string& value = first->second;
    if (value.size() <= kFetchHeaderValueLimitBytes && is_plain_field_value(value)) {
      headers.emplace(std::string(name), value);
    }
  }
  return headers;
}

Result<PluginFetchResponse> plugin_network_fetch(const PluginNetwork& network,
                                                 const PluginNetworkFetchRequest& request,
                                                 std::stop_token stop) {
  auto current = TX_TRY(validate_fetch_url(request.url));
  const auto accept = TX_TRY(validate_fetch_accept(request.accept));
  // Set once before the first hop, so redirects can't stretch the total time.
  const auto deadline = Clock::now() + network.timings().fetch_deadline;

  // With a limit of 5, hops 0 to 5 make up to six requests and follow up to five redirects.
  for (int hop = 0; hop <= kFetchRedirectLimit; ++hop) {
    // The cast drops fractions, so 0.9 ms left counts as 0 and times out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return request_error(std::string(kFetchTimedOut));

    std::string body;
    bool too_large = false;
    bool redirect = false;
    HttpExchange exchange;
    // Copied, not moved: `current` is still needed as the base of a redirect and as the final URL.
    exchange.url = current;
    if (accept) exchange.headers.emplace_back("Accept", *accept);
    exchange.user_agent = catalog_user_agent();
    exchange.timeout = left;
    exchange.resolver = network.resolver();
    exchange.trust_anchors = &network.trust_anchors();
    exchange.stop = stop;
    exchange.on_head = [&](const HttpHead& head) {
      if (head.status >= 300 && head.status <= 399) {
        redirect = true;
        return false;  // a redirect's body is never read
      }
      body.reserve(kFetchResponseLimit + 1);
      return true;
    };
    exchange.on_body = [&](std::string_view piece) {
      // Keeps at most one byte over the limit, as proof of the excess: 1,572,864 bytes pass, and
      // reaching 1,572,865 marks the body too large.
      const std::size_t room = kFetchResponseLimit + 1 - body.size();
      body.append(piece.substr(0, std::min(room, piece.size())));
      if (body.size() == kFetchResponseLimit + 1) {
        too_large = true;
        return false;
      }
      return true;
    };

    const HttpOutcome outcome = perform_http_exchange(exchange);
    if (too_large) return request_error(std::string(kFetchTooLarge));
    switch (outcome.stage) {
      case HttpStage::Done:
      // Not an error here: on_head stops the exchange at a redirect, and an oversized body has
      // already returned above.
      case HttpStage::Stopped:
        break;
      case HttpStage::Unavailable:
        return request_error(std::string(kFetchUnavailable));
      case HttpStage::TimedOut:
        return request_error(std::string(kFetchTimedOut));
      case HttpStage::Cancelled:
        // Has the text of a plain failure but its own kind, so callers can tell a cancelled fetch
        // apart.
        return fail_text(ErrorKind::Cancelled, std::string(kFetchFailed));
      default:
        return request_error(std::string(kFetchFailed));
    }

    if (!redirect) {
      PluginFetchResponse response;
      make_text(body);
      response.body = std::move(body);
      response.final_url = current.href();
      response.status = static_cast<std::uint16_t>(outcome.head.status);
      response.headers = collect_fetch_response_headers(outcome.head.fields);
      return response;
    }
    if (hop == kFetchRedirectLimit) return request_error(std::string(kFetchTooManyRedirects));
    const auto& fields = outcome.head.fields;
    const auto location = std::find_if(fields.begin(), fields.end(), [](const auto& field) {
      return lower_ascii(field.first) == "location";
    });
    if (location == fields.end() || !is_plain_field_value(location->second)) {
      return request_error(std::string(kFetchRedirectInvalid));
    }
    // A relative Location is resolved against the address that sent it, so "/b" keeps the current
    // scheme and host.
    auto target = url::parse_url(location->second, &current);
    if (!target) return request_error(std::string(kFetchRedirectInvalid));
    // Checks the resolved address, so the length limit applies to its full text, and a redirect
    // can't lead to an IP literal, another scheme or a URL with credentials.
    current = TX_TRY(validate_fetch_url(target->href()));
  }
  return request_error(std::string(kFetchTooManyRedirects));
}

}  // namespace tx::plugins
