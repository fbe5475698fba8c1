// Records the web share commands exchange with the interface: the request to
// start a share, a running share, and a local network connection a share can
// be bound to; plus the lookup of a share profile among the stored profiles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::share {

// The argument `request` of `quick_server_start`.
struct ShareRequest {
  std::string name;
  std::optional<std::string> password;
  std::vector<std::string> paths;
  std::string profile_id;
  std::vector<std::string> restricted_paths;
  json::Ipv4Address address;
  bool folder_contents = false;
  bool web_share = true;
  bool media_share = false;
  friend bool operator==(const ShareRequest&, const ShareRequest&) = default;
};

// One running share.
struct ShareSummary {
  std::string id;
  std::string name;
  bool is_protected = false;
  std::string profile_id;
  std::string url;
  std::string qr_svg;  // an SVG picture of a QR code for `url`
  std::vector<std::string> labels;
  std::uint64_t bytes = 0;
  bool contains_folders = false;
  std::string interface_name;
  bool web_share = false;
  bool media_share = false;
  friend bool operator==(const ShareSummary&, const ShareSummary&) = default;
};

struct NetworkInterfaceInfo {
  std::string name;
  json::Ipv4Address address;
  json::Ipv4Address netmask;
  friend bool operator==(const NetworkInterfaceInfo&, const NetworkInterfaceInfo&) = default;
};

// The first entry that is an object whose "id" is a text equal byte for byte
// to `id`; entries of any other shape are passed over. Null when none is.
const json::Value* find_share_profile_by_id(std::span<const json::Value> profiles,
                                            std::string_view id);

}  // namespace tx::share

template <>
struct tx::json::RecordTraits<tx::share::ShareRequest> {
  using R = tx::share::ShareRequest;
  static constexpr std::string_view name = "ShareRequest";
  static constexpr bool strict = false;
  // `password` is defaulted rather than optional so that the array form may
  // stop before it: a short array always reports `paths`, position 2.
  static constexpr auto fields = std::tuple{
      defaulted("name", &R::name),
      defaulted("password", &R::password),
      required("paths", &R::paths),
      required("profileId", &R::profile_id),
      required("restrictedPaths", &R::restricted_paths),
      required("address", &R::address),
      required("folderContents", &R::folder_contents),
      defaulted("webShare", &R::web_share),
      defaulted("mediaShare", &R::media_share),
  };
};

template <>
struct tx::json::RecordTraits<tx::share::ShareSummary> {
  using R = tx::share::ShareSummary;
  static constexpr std::string_view name = "ShareSummary";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("protected", &R::is_protected),
      required("profileId", &R::profile_id),
      required("url", &R::url),
      required("qrSvg", &R::qr_svg),
      required("labels", &R::labels),
      required("bytes", &R::bytes),
      required("containsFolders", &R::contains_folders),
      required("interfaceName", &R::interface_name),
      required("webShare", &R::web_share),
      required("mediaShare", &R::media_share),
  };
};

template <>
struct tx::json::RecordTraits<tx::share::NetworkInterfaceInfo> {
  using R = tx::share::NetworkInterfaceInfo;
  static constexpr std::string_view name = "NetworkInterfaceInfo";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("address", &R::address),
      required("netmask", &R::netmask),
  };
};
