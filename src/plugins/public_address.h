// Name resolution for the clients that reach outside servers (the catalog and
// the plugin fetch): a name is refused as a whole when any of its addresses
// lies outside the public internet, so no host name leads to this machine,
// the local network or another special-purpose range. The vetted list is
// handed to the HTTP client as the only addresses it may connect to, so the
// tested addresses are the connected ones, on every hop.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::plugins {

using IpAddress = boost::asio::ip::address;

inline constexpr std::string_view kLookupFailed = "network fetch DNS lookup failed";
inline constexpr std::string_view kNotPublic = "network fetch destination is not public";

bool is_public_address(const IpAddress& address);

// The operating system's lookup (getaddrinfo, port 0, both families), in
// the order the system gives. It blocks: call it on the blocking pool.
// Its failure detail is not passed on.
using SystemNameResolver = std::function<Result<std::vector<IpAddress>>(std::string_view host)>;
Result<std::vector<IpAddress>> system_name_lookup(std::string_view host);

class PublicAddressResolver {
 public:
  explicit PublicAddressResolver(std::shared_ptr<const SystemNameResolver> system)
      : system_(std::move(system)) {}

  // The whole list in the system's order, or kLookupFailed / kNotPublic.
  Result<std::vector<IpAddress>> resolve(std::string_view host) const;

 private:
  std::shared_ptr<const SystemNameResolver> system_;
};

}  // namespace tx::plugins
