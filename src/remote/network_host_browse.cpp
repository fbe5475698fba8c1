/*
 * Finds SMB hosts by browsing mDNS for _smb._tcp services through Avahi, whose libraries are
 * loaded at run time. The browse sets up a poll loop, a client on it and a service browser, then
 * drives the loop on the calling thread. The callbacks run on that thread too and fill one
 * HostBrowse, which therefore needs no lock. The loop ends when Avahi reports no more for now, on
 * failure or at the time limit, and the names gathered by then are returned.
 */
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/library_loader.h"
#include "remote/network_sources.h"

namespace tx::remote {

namespace {

// libavahi-client and libavahi-common are opened the first time hosts are
// browsed; the client talks to the mDNS daemon over the system bus.
struct AvahiLibrary {
  decltype(&avahi_simple_poll_new) poll_new = nullptr;
  decltype(&avahi_simple_poll_free) poll_free = nullptr;
  decltype(&avahi_simple_poll_get) poll_get = nullptr;
  decltype(&avahi_simple_poll_iterate) poll_iterate = nullptr;
  decltype(&avahi_simple_poll_quit) poll_quit = nullptr;
  decltype(&avahi_client_new) client_new = nullptr;
  decltype(&avahi_client_free) client_free = nullptr;
  decltype(&avahi_service_browser_new) browser_new = nullptr;
};

const AvahiLibrary* avahi_library() {
  static std::mutex mutex;
  static AvahiLibrary library;
  static bool loaded = false;
  std::lock_guard lock(mutex);
  if (!loaded) {
    platform::LibraryLoader common("libavahi-common.so.3");
    common.resolve("avahi_simple_poll_new", library.poll_new)
        .resolve("avahi_simple_poll_free", library.poll_free)
        .resolve("avahi_simple_poll_get", library.poll_get)
        .resolve("avahi_simple_poll_iterate", library.poll_iterate)
        .resolve("avahi_simple_poll_quit", library.poll_quit);
    platform::LibraryLoader client("libavahi-client.so.3");
    client.resolve("avahi_client_new", library.client_new)
        .resolve("avahi_client_free", library.client_free)
        .resolve("avahi_service_browser_new", library.browser_new);
    if (!common.keep() || !client.keep()) return nullptr;  // tried again next time
    loaded = true;
  }
  // Once loaded is set the table is not written again, so callers can read it without the lock.
  return &library;
}

// Passed to both callbacks as their user data; hosts keeps the order of arrival and done ends the
// loop in browse_smb_hosts.
struct HostBrowse {
  const AvahiLibrary* avahi;
  AvahiSimplePoll* poll;
  std::vector<std::string> hosts;
  bool done = false;
};

// Avahi may call this before avahi_client_new has returned, so it works through the poll and does
// not touch the client.
void on_client_state(AvahiClient*, AvahiClientState state, void* user_data) {
  auto& browse = *static_cast<HostBrowse*>(user_data);
  if (state == AVAHI_CLIENT_FAILURE) {
    browse.done = true;
    browse.avahi->poll_quit(browse.poll);
  }
}

void on_service(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                const char*, const char*, AvahiLookupResultFlags, void* user_data) {
  auto& browse = *static_cast<HostBrowse*>(user_data);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      // The same host comes once per interface and address family.
      if (name != nullptr && std::find(browse.hosts.begin(), browse.hosts.end(), name) == browse.hosts.end()) {
        browse.hosts.emplace_back(name);
      }
      break;
    // Avahi expects no further answers soon, so the browse stops here instead of using up its
    // whole limit.
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_FAILURE:
      browse.done = true;
      browse.avahi->poll_quit(browse.poll);
      break;
    // A host that disappears during the browse stays in the list.
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
  }
}

}  // namespace

std::vector<std::string> browse_smb_hosts(std::chrono::milliseconds limit) {
  const AvahiLibrary* avahi = avahi_library();
  if (avahi == nullptr) return {};
  // The poll and browse are declared before the client and so destroyed after it; the client and
  // its callbacks use both for as long as it lives.
  std::unique_ptr<AvahiSimplePoll, decltype(avahi->poll_free)> poll(avahi->poll_new(), avahi->poll_free);
  if (!poll) return {};
  HostBrowse browse{avahi, poll.get(), {}};
  int error = 0;
  // Without a running daemon this fails at once rather than waiting for one.
  std::unique_ptr<AvahiClient, decltype(avahi->client_free)> client(
      avahi->client_new(avahi->poll_get(poll.get()), static_cast<AvahiClientFlags>(0), &on_client_state, &browse,
                        &error),
      avahi->client_free);
  if (!client) return {};
  // The client owns the browser and frees it with itself.
  if (avahi->browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_smb._tcp", nullptr,
                         static_cast<AvahiLookupFlags>(0), &on_service, &browse) == nullptr) {
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!browse.done) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and end
    // the browse early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The result is non-zero after poll_quit as well as on an error, and either way the hosts
    // found so far are kept.
    if (avahi->poll_iterate(poll.get(), static_cast<int>(left.count())) != 0) break;
  }
  return std::move(browse.hosts);
}

}  // namespace tx::remote
