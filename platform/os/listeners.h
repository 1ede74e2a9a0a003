// Who listens on a TCP port: the check that the program answering on a loopback port is one
// we started, and not another local program that took the port before it; and whether anyone
// listens on a port at all, for a search of a free one.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/os/process.h"
#include "platform/os/tcp.h"

namespace korvi::platform::os {

// What tells one listening socket from every other for as long as the system runs: its inode
// and, where the system gives it, its cookie (which is never reused, where an inode number
// could be once the socket is gone). All zero where the system gives neither, and then the
// socket can only be told by its owner, asked anew each time.
struct ListenerId {
  std::uint64_t inode = 0;
  std::uint64_t cookie = 0;
  [[nodiscard]] bool known() const { return inode != 0 || cookie != 0; }
  auto operator<=>(const ListenerId&) const = default;
};

// The IPv6-mapped form of 0.0.0.0, as a listener on any IPv4 address is listed; its first 12
// bytes begin every IPv4 address in that form.
inline constexpr std::array<unsigned char, 16> kIpv4MappedAny = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

// One listening TCP socket, as the system lists it.
struct ListeningSocket {
  // The local address as 16 bytes: an IPv4 address in its IPv6-mapped form.
  std::array<unsigned char, 16> address{};
  std::uint16_t port = 0;
  // An IPv6 socket; it takes IPv4 connections too unless it is IPv6-only.
  bool ipv6 = false;
  // Only where the system says so: where it does not say, an IPv6 socket counts as one that
  // may take IPv4 connections, which is the careful side for a check of who may take ours.
  bool ipv6_only = false;
  ListenerId id;
  // The owning process, where the system's list names it (Windows); 0 otherwise.
  ProcessId owner = 0;
};

// The listening TCP sockets on `port`, of either family and on any address. An error when
// the system can tell nothing.
[[nodiscard]] Result<std::vector<ListeningSocket>> listeners_on_port(std::uint16_t port);

// Whether a connection to `address` can reach the listener: it is on that port and bound to
// that address or to a wildcard of a family that takes the connection (an IPv6 socket that is
// not IPv6-only takes IPv4 connections as mapped addresses).
[[nodiscard]] bool can_reach(const ListeningSocket& listener, const SocketAddress& address);

// For each listener, in order, whether it belongs to `root` or to a process descended from
// it. An error when that cannot be told for one of them.
// The error when the system lists a listener without its owner.
inline constexpr std::string_view kListenerOwnerUnknown = "the system does not say which process owns a listener";
[[nodiscard]] Result<std::vector<bool>> owned_by_tree(std::span<const ListeningSocket> listeners, ProcessId root);

// Whether every listening TCP socket that a connection to `address` can reach belongs to
// `root` or to a process descended from it. False when no such socket exists or any of them
// is another process's; an error when the system cannot tell.
[[nodiscard]] Result<bool> listeners_owned_by_tree(const SocketAddress& address, ProcessId root);

// Whether any listening TCP socket, of either family and on any address, is bound to `port`,
// from the same list that `listeners_owned_by_tree` reads.
[[nodiscard]] Result<bool> any_listener_on_port(std::uint16_t port);

}  // namespace korvi::platform::os
