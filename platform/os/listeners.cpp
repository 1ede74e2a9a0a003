// The parts of the listener checks that every system shares.
#include "platform/os/listeners.h"

#include <algorithm>
#include <cstring>

// posix/ or win32/, whichever this build is for.
#include "socket_api.h"

namespace korvi::platform::os {
namespace {

using Address16 = std::array<unsigned char, 16>;

constexpr Address16 kAny = {};

bool is_mapped(const Address16& bytes) {
  return std::equal(kIpv4MappedAny.begin(), kIpv4MappedAny.begin() + 12, bytes.begin());
}

// The target as 16 bytes, an IPv4 address (or an IPv6-mapped one, which the system connects
// over IPv4) in its mapped form.
Address16 target_of(const SocketAddress& address) {
  Address16 bytes = kIpv4MappedAny;
  const auto* raw = reinterpret_cast<const sockaddr*>(address.data());
  if (raw->sa_family == AF_INET) {
    std::memcpy(bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(raw)->sin_addr, 4);
  } else {
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr, 16);
  }
  return bytes;
}

}  // namespace

bool can_reach(const ListeningSocket& listener, const SocketAddress& address) {
  if (address.size() == 0 || listener.port != address.port()) return false;
  const Address16 target = target_of(address);
  if (!is_mapped(target)) {
    // An IPv6 connection reaches IPv6 sockets only.
    return listener.ipv6 && (listener.address == target || listener.address == kAny);
  }
  if (!listener.ipv6) return listener.address == target || listener.address == kIpv4MappedAny;
  if (listener.ipv6_only) return false;
  return listener.address == kAny || listener.address == kIpv4MappedAny || listener.address == target;
}

Result<bool> listeners_owned_by_tree(const SocketAddress& address, ProcessId root) {
  if (address.size() == 0) return fail("no socket address");
  auto listeners = listeners_on_port(address.port());
  if (!listeners) return fail(std::move(listeners).error());
  std::erase_if(*listeners, [&](const ListeningSocket& listener) { return !can_reach(listener, address); });
  if (listeners->empty()) return false;
  auto owned = owned_by_tree(*listeners, root);
  if (!owned) return fail(std::move(owned).error());
  return std::all_of(owned->begin(), owned->end(), [](bool ours) { return ours; });
}

Result<bool> any_listener_on_port(std::uint16_t port) {
  auto listeners = listeners_on_port(port);
  if (!listeners) return fail(std::move(listeners).error());
  return !listeners->empty();
}

}  // namespace korvi::platform::os
