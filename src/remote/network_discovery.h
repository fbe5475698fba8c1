// The network neighbourhood as a location: the root test, the cached root
// listing, and discovery, which asks the slow sources side by side and
// merges what they find in time into one list.
//
// Discovery runs as blocking-pool work, never on threads of its own: the
// coordinator and each source are posted pieces of work that nobody joins.
// They talk only through channels, so a late source or a coordinator past
// its deadline simply finds no listener and its list is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/operation_types.h"
#include "remote/network_channel.h"
#include "remote/network_records.h"

namespace tx::remote {

inline constexpr std::string_view kNetworkRoot = "NETWORK://";

// The empty path or exactly "NETWORK://" (byte for byte, nothing trimmed).
bool is_network_root(std::string_view path);

// Same length in bytes and equal once ASCII A-Z are folded to lower case;
// every other byte must match exactly.
bool same_network_name(std::string_view a, std::string_view b);

// Appends each arriving entry, in order, unless an entry already merged
// (earlier lists and earlier entries of this one) has the same name.
void merge_network_resources(std::vector<NetworkResource>& merged,
                             std::vector<NetworkResource> arriving);

// 1.25s, 350.4ms, 12µs, 800ns: the value in its largest unit that is at
// least one, with every significant fractional digit and no trailing zero.
std::string format_compact_duration(std::chrono::nanoseconds elapsed);

// None, or Some("\\\\SERVER"): the location as the diagnostic lines show it.
std::string describe_location(const std::optional<std::string>& location);

// One slot for the last root listing, stamped with the clock's reading when
// stored. A listing is served while at most 299 whole seconds old.
class NetworkRootCache {
 public:
  static constexpr std::chrono::seconds kServedWholeSeconds{299};

  explicit NetworkRootCache(const operations::Clock& clock) : clock_(&clock) {}

  // A copy of the held listing while it is fresh and not empty.
  std::optional<std::vector<NetworkResource>> get() const;
  // Replaces the held listing.
  void store(std::vector<NetworkResource> listing);
  void clear();

 private:
  const operations::Clock* clock_;
  mutable std::mutex mutex_;
  std::optional<std::vector<NetworkResource>> listing_;
  operations::Clock::time_point stored_at_{};
};

// The process-wide slot (the system's monotonic clock) and its operations.
NetworkRootCache& network_root_cache();
std::optional<std::vector<NetworkResource>> get_cached_network_root();
void store_network_root(std::vector<NetworkResource> listing);
void clear_network_root_cache();

// The three sources. None fails: trouble gives an empty or shorter list.
// The location is none for the root.
struct NetworkSources {
  std::function<std::vector<NetworkResource>()> list_printers;
  std::function<std::vector<NetworkResource>(const std::optional<std::string>&)> shell;
  std::function<std::vector<NetworkResource>(const std::optional<std::string>&)> wnet;
};

struct DiscoveryLimits {
  // How long the command waits for the merged list.
  std::chrono::milliseconds command_wait{std::chrono::seconds(45)};
  // How long the coordinator collects, from when both sources are posted.
  std::chrono::milliseconds collection{std::chrono::seconds(35)};
};

// Runs one piece of work elsewhere and returns at once (the blocking pool).
using PostWork = std::function<void(std::function<void()>)>;

struct NetworkDiscovery {
  NetworkSources sources;
  DiscoveryLimits limits;
  NetworkRootCache* cache = nullptr;
  PostWork post;
};

// Body of `enumerate_network`: the root from the cache or the local
// printers unless a refresh is forced; every other path, and a forced root,
// through discovery. Blocks for at most `limits.command_wait`.
std::vector<NetworkResource> enumerate_network(const NetworkDiscovery& discovery,
                                               const std::string& path, bool force_refresh);

// The coordinator: posts both sources, collects until the deadline and sends
// the merged list once into `result` (whose receiver the command holds only
// while it waits). Only the root lists the printers first.
void run_network_discovery(const NetworkDiscovery& discovery, const std::string& path,
                           bool is_root, const ListSender& result);

}  // namespace tx::remote
