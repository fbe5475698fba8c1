// The connection description of one SFTP or FTP server, as the interface
// hands it to the connect command (read only), and one listed remote item
// (written only).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace tx::remote {

struct RemoteConfig {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::optional<std::string> password;
  // Any text reads; only the connect command decides which it serves.
  std::string protocol;
  bool passive_mode = true;
  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// One item of a remote folder listing. `modified` is UTC written
// "%Y-%m-%d %H:%M:%S", or empty when the server gave no time.
struct RemoteEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;
  friend bool operator==(const RemoteEntry&, const RemoteEntry&) = default;
};

enum class RemoteProtocol : std::uint8_t { Ftp, Sftp };

// The protocol a connection asks for: exactly "ftp" or "sftp", letter case
// included; anything else is refused with the connect command's text.
inline Result<RemoteProtocol> remote_protocol_of(const RemoteConfig& config) {
  if (config.protocol == "ftp") return RemoteProtocol::Ftp;
  if (config.protocol == "sftp") return RemoteProtocol::Sftp;
  return fail_text(ErrorKind::Unsupported, "Unsupported protocol");
}

}  // namespace tx::remote

template <>
struct tx::json::RecordTraits<tx::remote::RemoteConfig> {
  using R = tx::remote::RemoteConfig;
  static constexpr std::string_view name = "RemoteConfig";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      optional("name", &R::name),
      optional("description", &R::description),
      required("host", &R::host),
      required("port", &R::port),
      required("username", &R::username),
      optional("password", &R::password),
      required("protocol", &R::protocol),
      defaulted("passiveMode", &R::passive_mode),
  };
};

template <>
struct tx::json::RecordTraits<tx::remote::RemoteEntry> {
  using R = tx::remote::RemoteEntry;
  static constexpr std::string_view name = "RemoteEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("is_dir", &R::is_dir),
      required("size", &R::size),
      required("modified", &R::modified),
  };
};
