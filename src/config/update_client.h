// Our update client: asks the update service whether a newer version exists
// and downloads a found package over HTTPS, verified against its signature
// before anyone can use it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/update_settings.h"
#include "shell/resource_table.h"

namespace tx::config {

// The update the check found; kept in the calling window's resource table.
struct UpdateRelease final : shell::Resource {
  std::string version;
  std::string url;        // the package
  std::string signature;  // base64 of the package's minisign-format signature file
  std::optional<std::string> notes;
};

enum class UpdateFailure : std::uint8_t {
  Stalled,      // nothing arrived within the stall window
  TimedOut,     // the transfer's own time-out
  Interrupted,  // reading or decoding the response body failed
  Other,        // anything else; the text says what
};

struct UpdateClientError {
  UpdateFailure kind;
  std::string text;
};

// Called once per received chunk: its length and the size the server
// announced, if it announced one.
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

// "{{target}}", "{{arch}}" and "{{current_version}}" filled in.
std::string fill_update_endpoint(std::string_view endpoint, const UpdaterSettings& settings);

// The machine's processor architecture as the update service names it ("x86_64").
std::string update_architecture();

// The newer release the service offers, nothing when it offers none (204).
std::expected<std::optional<UpdateRelease>, UpdateClientError> check_for_update(
    const UpdaterSettings& settings);

// The whole package, verified with the configured key. The chunk callback runs
// on the calling thread, inside the transfer.
std::expected<std::vector<std::uint8_t>, UpdateClientError> download_update(
    const UpdateRelease& release, const UpdaterSettings& settings, const ChunkCallback& on_chunk);

}  // namespace tx::config
