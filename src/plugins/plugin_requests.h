// The two kinds of HTTP request a plugin may make: one exchange with a
// service on this machine (the localhost bridge), and a GET of a public web
// document that never reaches this machine or the local network.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plugins/plugin_http_client.h"
#include "plugins/plugin_http_records.h"
#include "plugins/plugin_network_state.h"
#include "url/web_url.h"

namespace tx::plugins {

inline constexpr std::uint64_t kLocalBridgeDefaultTimeoutMs = 15'000;
inline constexpr std::uint64_t kLocalBridgeTimeoutLimitMs = 60'000;
inline constexpr std::size_t kLocalBridgeResponseLimit = 5'242'880;

inline constexpr std::size_t kFetchUrlLimitBytes = 2'048;
inline constexpr std::size_t kFetchAcceptLimitBytes = 512;
inline constexpr int kFetchRedirectLimit = 5;
inline constexpr std::size_t kFetchResponseLimit = 1'572'864;
inline constexpr std::size_t kFetchHeaderValueLimitBytes = 1'024;

inline constexpr std::string_view kBridgeRefused =
    "Plugin localhost HTTP bridge only allows http(s) requests to localhost, 127.0.0.1, or ::1";
inline constexpr std::string_view kFetchInvalid = "Network fetch request is invalid";
inline constexpr std::string_view kFetchNotAllowed = "Network fetch destination is not allowed";
inline constexpr std::string_view kFetchUnavailable = "Network fetch is unavailable";
inline constexpr std::string_view kFetchTimedOut = "Network fetch timed out";
inline constexpr std::string_view kFetchFailed = "Network fetch failed";
inline constexpr std::string_view kFetchTooManyRedirects = "Network fetch exceeded the redirect limit";
inline constexpr std::string_view kFetchRedirectInvalid = "Network fetch redirect is invalid";
inline constexpr std::string_view kFetchTooLarge = "Network fetch response is too large";

bool check_local_bridge_url(const url::WebUrl& url);
bool is_refused_bridge_header(std::string_view name);

// One exchange with a loopback service. Blocking.
Result<PluginHttpResponse> plugin_local_http_request(const PluginHttpRequest& request,
                                                     std::stop_token stop = {});

Result<url::WebUrl> validate_fetch_url(std::string_view text);
Result<std::optional<std::string>> validate_fetch_accept(const std::optional<std::string>& accept);
HttpHeaderMap collect_fetch_response_headers(const HeaderFields& fields);

// A GET of a public document, redirects followed here one hop at a time.
// Blocking.
Result<PluginFetchResponse> plugin_network_fetch(const PluginNetwork& network,
                                                 const PluginNetworkFetchRequest& request,
                                                 std::stop_token stop = {});

}  // namespace tx::plugins
