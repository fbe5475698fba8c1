/*
 * Answers with the entries of the network root or of a location below it. An unforced root request
 * is served from the cache or the local printers; other requests post a coordinator, which posts
 * the two slow sources, merges their lists and sends the result back over a channel. Two deadlines
 * nest: by default the coordinator collects for 35 seconds while the command waits 45, which
 * leaves room for a partial result to arrive. Non-empty root listings go back into the cache.
 */
#include "remote/network_discovery.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "remote/diagnostic_line.h"

namespace tx::remote {

namespace {

char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whole units, then the remainder's digits while any is left (at most the
// nine the nanoseconds allow).
std::string decimal_with_unit(std::uint64_t whole, std::uint64_t remainder, std::uint64_t unit_ns,
                              std::string_view suffix) {
  std::string text = std::to_string(whole);
  if (remainder != 0) {
    text.push_back('.');
    // Each pass writes one digit, starting at a tenth of the unit: 350,400,000 ns has the
    // remainder 400,000, so place 100,000 yields 4 and the text is 350.4ms. Stopping at a zero
    // remainder keeps trailing zeros away, while inner zeros are written: 1,050,000,000 ns gives
    // 1.05s.
    for (std::uint64_t place = unit_ns / 10; remainder != 0 && place != 0; place /= 10) {
      text.push_back(static_cast<char>('0' + remainder / place));
      remainder %= place;
    }
  }
  text.append(suffix);
  return text;
}

std::chrono::nanoseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

using LocationSource = std::function<NetworkList(const std::optional<std::string>&)>;

// One source as a piece of work of its own: it measures and reports itself
// and hands its list to the coordinator, who may have stopped listening.
std::function<void()> source_work(LocationSource source, std::optional<std::string> location,
                                  std::string_view label, ListSender to_coordinator) {
  // The label is held as a view, so its text must outlive the work; the callers pass string
  // literals. ListSender has no move constructor, so the closure takes a copy that keeps the
  // channel's sender count up until the closure is destroyed.
  return [source = std::move(source), location = std::move(location), label,
          to_coordinator = std::move(to_coordinator)] {
    const auto start = std::chrono::steady_clock::now();
    NetworkList list;
    try {
      list = source(location);
    } catch (const std::exception&) {
      list.clear();  // a source that cannot enumerate contributes nothing
    }
    write_diagnostic_line(fmt::format("[TX-NW] {} finished in {} (found {})", label,
                                      format_compact_duration(elapsed_since(start)), list.size()));
    to_coordinator.send(std::move(list));
  };
}

}  // namespace

bool is_network_root(std::string_view path) { return path.empty() || path == kNetworkRoot; }

bool same_network_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

void merge_network_resources(std::vector<NetworkResource>& merged,
                             std::vector<NetworkResource> arriving) {
  for (NetworkResource& entry : arriving) {
    bool known = false;
    for (const NetworkResource& kept : merged) {
      if (same_network_name(kept.name, entry.name)) {
        known = true;
        break;
      }
    }
    // The first entry with a name wins whole: a later one adds nothing, even if its path or type
    // differs. For the root that gives the local printers precedence over both sources.
    if (!known) merged.push_back(std::move(entry));
  }
}

std::string format_compact_duration(std::chrono::nanoseconds elapsed) {
  // A negative span counts as zero and prints as 0ns.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  constexpr std::uint64_t kSecond = 1'000'000'000, kMilli = 1'000'000, kMicro = 1'000;
  if (ns >= kSecond) return decimal_with_unit(ns / kSecond, ns % kSecond, kSecond, "s");
  if (ns >= kMilli) return decimal_with_unit(ns / kMilli, ns % kMilli, kMilli, "ms");
  if (ns >= kMicro) return decimal_with_unit(ns / kMicro, ns % kMicro, kMicro, "µs");
  return std::to_string(ns) + "ns";
}

std::string describe_location(const std::optional<std::string>& location) {
  if (!location) return "None";
  std::string text = "Some(\"";
  for (const char c : *location) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '"': text += "\\\""; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      case '\0': text += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          text += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          text.push_back(c);
        }
    }
  }
  text += "\")";
  return text;
}

std::optional<std::vector<NetworkResource>> NetworkRootCache::get() const {
  std::lock_guard lock(mutex_);
  if (!listing_ || listing_->empty()) return std::nullopt;
  // The age is cut to whole seconds before it is compared: at 299.9 seconds it counts as 299 and
  // the listing is served, at 300 it is not.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_->read() - stored_at_);
  if (age > kServedWholeSeconds) return std::nullopt;
  return *listing_;
}

void NetworkRootCache::store(std::vector<NetworkResource> listing) {
  const auto now = clock_->read();
  std::lock_guard lock(mutex_);
  listing_ = std::move(listing);
  stored_at_ = now;
}

void NetworkRootCache::clear() {
  std::lock_guard lock(mutex_);
  listing_.reset();
}

NetworkRootCache& network_root_cache() {
  // The cache keeps only a pointer to the clock, so the clock is static too, and being built first
  // it is destroyed last.
  static const operations::Clock system_clock;
  static NetworkRootCache cache(system_clock);
  return cache;
}

std::optional<std::vector<NetworkResource>> get_cached_network_root() { return network_root_cache().get(); }
void store_network_root(std::vector<NetworkResource> listing) { network_root_cache().store(std::move(listing)); }
void clear_network_root_cache() { network_root_cache().clear(); }

void run_network_discovery(const NetworkDiscovery& discovery, const std::string& path, bool is_root,
                           const ListSender& result) {
  NetworkList merged;
  std::optional<std::string> shell_location;
  std::optional<std::string> wnet_location;
  if (is_root) {
    // Listed before the sources are posted, so the time this takes counts against the command's
    // wait but not against the collection deadline.
    merged = discovery.sources.list_printers();
    write_diagnostic_line(fmt::format("[TX-NW] Found {} instant printers", merged.size()));
  } else {
    std::string_view location = path;
    if (location.starts_with(kNetworkRoot)) location.remove_prefix(kNetworkRoot.size());
    shell_location = location.starts_with("\\\\") ? std::string(location) : "\\\\" + std::string(location);
    wnet_location = std::string(location);
  }
  write_diagnostic_line(fmt::format("[TX-NW] Starting parallel discovery for: {}",
                                    describe_location(shell_location)));

  const auto start = std::chrono::steady_clock::now();
  ListReceiver from_sources;
  // Held for the whole run, so the wait below ends only by a list or the
  // deadline, never because both sources have finished sending.
  const ListSender keep_open = from_sources.sender();
  discovery.post(source_work(discovery.sources.shell, shell_location, "Shell", from_sources.sender()));
  discovery.post(source_work(discovery.sources.wnet, wnet_location, "WNet", from_sources.sender()));

  const auto deadline = std::chrono::steady_clock::now() + discovery.limits.collection;
  // One pass per source, since each sends a single list, empty if it found nothing; with both in
  // hand the loop ends without waiting for the deadline.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // receive_until would still hand out a list that is already queued after the deadline, so the
    // time is checked here as well.
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (auto list = from_sources.receive_until(deadline)) merge_network_resources(merged, std::move(*list));
  }
  write_diagnostic_line(fmt::format("[TX-NW] Merged and sending to command: {} items (Total Time: {})",
                                    merged.size(), format_compact_duration(elapsed_since(start))));
  result.send(std::move(merged));
}

std::vector<NetworkResource> enumerate_network(const NetworkDiscovery& discovery, const std::string& path,
                                               bool force_refresh) {
  const bool root = is_network_root(path);
  if (root && !force_refresh) {
    if (auto cached = discovery.cache->get()) return std::move(*cached);
    NetworkList printers = discovery.sources.list_printers();
    // Unforced root requests then get this printer list until it ages out or a forced refresh
    // clears it. An empty list is not stored, so the next request asks again.
    if (!printers.empty()) discovery.cache->store(printers);
    return printers;
  }
  // Cleared before discovery starts, so a refresh that finds nothing or runs out of time does not
  // bring the old listing back.
  if (root) discovery.cache->clear();

  ListReceiver from_coordinator;
  // The coordinator may still be running after this function has given up, so it shares ownership
  // of a copy instead of referring to the caller's object.
  auto shared = std::make_shared<const NetworkDiscovery>(discovery);
  discovery.post([shared, path, root, to_command = from_coordinator.sender()] {
    try {
      run_network_discovery(*shared, path, root, to_command);
    } catch (const std::exception&) {
      // Ends without sending: the command stops waiting at once.
    }
  });
  // The posted closure holds the channel's sending end, so if it goes away without sending, the
  // wait ends with none before the deadline.
  auto merged = from_coordinator.receive_until(std::chrono::steady_clock::now() + discovery.limits.command_wait);
  if (!merged) return {};
  // Stored as a copy, because the same list is returned below.
  if (root && !merged->empty()) discovery.cache->store(*merged);
  return std::move(*merged);
}

}  // namespace tx::remote
