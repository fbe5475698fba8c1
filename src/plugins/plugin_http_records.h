// Requests a plugin makes through the native side, and their replies: the
// bridge to HTTP servers on the local machine and the outbound fetch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tx::plugins {

// Header name to value. Written in the map's own order, which callers must
// not rely on.
using HttpHeaderMap = std::map<std::string, std::string, std::less<>>;

struct PluginHttpRequest {
  std::optional<std::string> method;
  std::string url;
  HttpHeaderMap headers;
  std::optional<std::string> body;
  std::optional<std::uint64_t> timeout_ms;
  friend bool operator==(const PluginHttpRequest&, const PluginHttpRequest&) = default;
};

struct PluginNetworkFetchRequest {
  std::string url;
  std::optional<std::string> accept;  // the Accept request header
  friend bool operator==(const PluginNetworkFetchRequest&,
                         const PluginNetworkFetchRequest&) = default;
};

struct PluginHttpResponse {
  std::uint16_t status = 0;
  bool ok = false;
  HttpHeaderMap headers;
  std::string body;
  friend bool operator==(const PluginHttpResponse&, const PluginHttpResponse&) = default;
};

struct PluginFetchResponse {
  std::string body;
  std::string final_url;  // after redirections
  std::uint16_t status = 0;
  HttpHeaderMap headers;
  friend bool operator==(const PluginFetchResponse&, const PluginFetchResponse&) = default;
};

// Both read the command argument `request` and throw json::Error with the
// codec's text before any request is made.
PluginHttpRequest read_plugin_http_request(const json::Value& value);
PluginNetworkFetchRequest read_plugin_network_fetch_request(const json::Value& value);

std::string serialize_plugin_http_response(const PluginHttpResponse& response);
std::string serialize_plugin_fetch_response(const PluginFetchResponse& response);

}  // namespace tx::plugins

template <>
struct tx::json::RecordTraits<tx::plugins::PluginHttpRequest> {
  using R = tx::plugins::PluginHttpRequest;
  static constexpr std::string_view name = "PluginHttpRequest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      optional("method", &R::method),
      required("url", &R::url),
      defaulted("headers", &R::headers),
      optional("body", &R::body),
      optional("timeoutMs", &R::timeout_ms),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::PluginNetworkFetchRequest> {
  using R = tx::plugins::PluginNetworkFetchRequest;
  static constexpr std::string_view name = "PluginNetworkFetchRequest";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("url", &R::url),
      optional("accept", &R::accept),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::PluginHttpResponse> {
  using R = tx::plugins::PluginHttpResponse;
  static constexpr std::string_view name = "PluginHttpResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("status", &R::status),
      required("ok", &R::ok),
      required("headers", &R::headers),
      required("body", &R::body),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::PluginFetchResponse> {
  using R = tx::plugins::PluginFetchResponse;
  static constexpr std::string_view name = "PluginFetchResponse";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("body", &R::body),
      required("finalUrl", &R::final_url),
      required("status", &R::status),
      required("headers", &R::headers),
  };
};
