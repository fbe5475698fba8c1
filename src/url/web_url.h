// URLs as browsers read them: the parser of the web's URL standard, not the
// older RFC 3986 grammar. Plugins hand us URLs that their page code built
// and checked with the browser's own URL class; we must see the same host
// (after "127.1", "0x7f.0.0.1" or "%31%32%37.0.0.1" are normalised, after
// international names are mapped) or an address rule could be walked round.
// Only the serialised form of a parsed URL is ever given to the HTTP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::url {

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // Serialised host: a domain in ASCII, dotted IPv4, IPv6 in brackets.
  std::optional<std::string> host;
  HostKind host_kind = HostKind::None;
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  std::string href() const;
  // Scheme, "://", host and the port when it is not the default; "null" for
  // schemes without a tuple origin.
  std::string origin() const;
  // The path as written: the opaque path, or "/" and the segments joined.
  std::string pathname() const;
  // The port to connect to: the given one, else the scheme's default.
  std::optional<std::uint16_t> effective_port() const;
};

// The parser's descriptions of a failure, as plugins see them after
// "Invalid URL: ".
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidDomain = "invalid international domain name";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kRelativeWithOpaqueBase =
    "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view kOverlong = "URLs more than 4 GB are not supported";

// Parses input (UTF-8) against an optional base. The error's text is one of
// the descriptions above.
Result<WebUrl> parse_url(std::string_view input, const WebUrl* base = nullptr);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tx::url
