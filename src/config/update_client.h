// Our update client: asks the update service whether a newer version exists
// and downloads a found package over HTTPS, verified against its signature
// before anyone can use it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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

// Called once per received chunk: its length and the size the server
// announced, if it announced one.
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

// "{{target}}", "{{arch}}" and "{{current_version}}" filled in.
std::string fill_update_endpoint(std::string_view endpoint, const UpdaterSettings& settings);

// The machine's processor architecture as the update service names it ("x86_64").
std::string update_architecture();

// The kinds of the client's failures, each with a text that says what went
// wrong: a transfer given up because nothing arrived within the stall
// window, or by its own time-out, is Cancelled; one whose response body
// broke off while it was read or decoded is Io; nothing else is either of
// those two (a package beyond the size limit is TooLarge, a refused
// signature or answer Invalid, anything else Other).

// The newer release the service offers, nothing when it offers none (204).
Result<std::optional<UpdateRelease>> check_for_update(const UpdaterSettings& settings);

// The whole package, verified with the configured key. The chunk callback runs
// on the calling thread, inside the transfer.
Result<std::vector<std::uint8_t>> download_update(const UpdateRelease& release,
                                                  const UpdaterSettings& settings,
                                                  const ChunkCallback& on_chunk);

}  // namespace tx::config
