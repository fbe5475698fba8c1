/*
 * Looks up host names and passes a result on only when each address in it is public. resolve runs
 * the lookup held in system_ and puts the addresses through is_public_address, which picks the
 * range check for the address family. system_name_lookup gets its addresses from the operating
 * system and does not filter them.
 */
#include "plugins/public_address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace tx::plugins {
namespace {

bool is_public_v4(const boost::asio::ip::address_v4::bytes_type& b) {
  const unsigned a = b[0];
  const unsigned s = b[1];
  const unsigned t = b[2];
  // The upper bound takes in multicast, the reserved block and the broadcast address.
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && s >= 64 && s <= 127) return false;
  if (a == 169 && s == 254) return false;
  if (a == 172 && s >= 16 && s <= 31) return false;
  if (a == 192 && s == 0 && (t == 0 || t == 2)) return false;
  if (a == 192 && s == 88 && t == 99) return false;
  if (a == 192 && s == 168) return false;
  if (a == 198 && (s == 18 || s == 19)) return false;
  if (a == 198 && s == 51 && t == 100) return false;
  if (a == 203 && s == 0 && t == 113) return false;
  return true;
}

bool is_public_v6(const boost::asio::ip::address_v6& address) {
  if (address.is_unspecified() || address.is_loopback()) return false;
  const auto b = address.to_bytes();
  const unsigned first = (unsigned{b[0]} << 8) | b[1];
  const unsigned second = (unsigned{b[2]} << 8) | b[3];
  // Global unicast only; mapped IPv4, unique local, link-local and multicast
  // all lie outside it.
  if (first < 0x2000 || first > 0x3FFF) return false;
  if (first == 0x2001 && second == 0x0DB8) return false;
  if (first == 0x2001 && second <= 0x00FF) return false;
  // 6to4 addresses carry an IPv4 address in the next 32 bits, so 2002:7f00:1:: would stand for
  // 127.0.0.1.
  if (first == 0x2002) return false;
  return true;
}

}  // namespace

bool is_public_address(const IpAddress& address) {
  if (address.is_v4()) return is_public_v4(address.to_v4().to_bytes());
  return is_public_v6(address.to_v6());
}

Result<std::vector<IpAddress>> system_name_lookup(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type avoids getting the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  const std::string name(host);
  if (::getaddrinfo(name.c_str(), "0", &hints, &found) != 0) {
    return fail_text(ErrorKind::NotFound, std::string(kLookupFailed));
  }
  std::vector<IpAddress> addresses;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      // sin_addr is already in network byte order, as bytes_type expects, so no conversion is
      // needed.
      std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
      addresses.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (at->ai_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
      addresses.emplace_back(boost::asio::ip::address_v6(bytes, v6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

// One non-public address refuses the whole host, even beside public ones. The check covers the
// returned addresses only; a later lookup may answer differently.
Result<std::vector<IpAddress>> PublicAddressResolver::resolve(std::string_view host) const {
  auto addresses = (*system_)(host);
  if (!addresses) return fail_text(ErrorKind::NotFound, std::string(kLookupFailed));
  // The loop below would let an empty list through.
  if (addresses->empty()) return fail_text(ErrorKind::Denied, std::string(kNotPublic));
  for (const auto& address : *addresses) {
    if (!is_public_address(address)) return fail_text(ErrorKind::Denied, std::string(kNotPublic));
  }
  return addresses;
}

}  // namespace tx::plugins
