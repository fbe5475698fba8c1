/*
 * Lists one server's file shares through a lister the caller supplies, and bounds the wait for it.
 * read_server_shares starts a job and waits on a future; the job cleans the server name, calls the
 * lister, then filters and sorts its entries. Waiter and job share only the promise's state, so
 * either may finish first.
 */
#include "remote/share_listing.h"

#include <fmt/format.h>

#include <future>
#include <memory>

#include "json/utf8.h"
#include "platform/lowercase_text.h"
#include "platform/white_space.h"

namespace tx::remote {
namespace {

constexpr std::string_view kNetworkPrefix = "NETWORK://";

}  // namespace

std::string normalize_server_name(std::string_view server) {
  std::string_view rest = platform::trim_white_space(server);
  while (rest.starts_with(kNetworkPrefix)) rest.remove_prefix(kNetworkPrefix.size());
  while (rest.starts_with('\\')) rest.remove_prefix(1);
  while (rest.ends_with('\\')) rest.remove_suffix(1);
  return std::string(rest);
}

Result<std::vector<NetworkResource>> list_server_shares(std::string_view server,
                                                        const SmbLister& list) {
  const std::string name = normalize_server_name(server);
  // A name with nothing left is an empty listing, not an error, and the lister is not called.
  if (name.empty()) return std::vector<NetworkResource>{};
  auto entries = list("smb://" + smb_url_component(name));
  if (!entries) {
    const Error& error = entries.error();
    // The loader's own text (no SMB client on this system) says more than a code.
    if (error.os_code() == 0) return fail(error);
    return fail_text(error.kind(), fmt::format("NetShareEnum failed with code {}", error.os_code()));
  }
  struct Keyed {
    std::string key;
    NetworkResource share;
  };
  std::vector<Keyed> shares;
  for (SmbEntry& entry : *entries) {
    if (entry.kind != SmbEntryKind::FileShare || entry.name.empty() ||
        !json::is_valid_utf8(entry.name) || entry.name.ends_with('$'))
      continue;
    NetworkResource share;
    // Built before the next line moves entry.name away.
    share.path = "\\\\" + name + "\\" + entry.name;
    share.name = std::move(entry.name);
    share.resource_type = "share";
    // Braced initialisers run left to right, so the key is made before share is moved.
    shares.push_back({platform::lowercase_text(share.name), std::move(share)});
  }
  std::ranges::stable_sort(shares, {}, &Keyed::key);
  std::vector<NetworkResource> sorted;
  sorted.reserve(shares.size());
  for (Keyed& keyed : shares) sorted.push_back(std::move(keyed.share));
  return sorted;
}

Result<std::vector<NetworkResource>> read_server_shares(std::string server,
                                                        std::chrono::milliseconds wait,
                                                        const JobStarter& start,
                                                        SmbLister list) {
  using Listing = Result<std::vector<NetworkResource>>;
  // The job holds the only promise: a job dropped unrun breaks it, and a
  // late answer lands in a channel no one reads any more.
  auto channel = std::make_shared<std::promise<Listing>>();
  std::future<Listing> answer = channel->get_future();
  start([channel, server = std::move(server), list = std::move(list)]() mutable {
    channel->set_value(list_server_shares(server, list));
  });
  const auto timed_out = [] {
    return fail_text(ErrorKind::Io, std::string(kShareListingTimedOut));
  };
  // Without this, a job dropped unrun would leave the promise alive here, and the wait would last
  // its full time instead of ending at once with future_error.
  channel.reset();
  if (answer.wait_for(wait) != std::future_status::ready) return timed_out();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return timed_out();
  }
}

}  // namespace tx::remote
