// Who listens on a TCP port: the check that the program answering on a loopback port is one
// we started, and not another local program that took the port before it; and whether anyone
// listens on a port at all, for a search of a free one.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/result.h"
#include "platform/os/process.h"
#include "platform/os/tcp.h"

namespace korvi::platform::os {

// Whether every listening TCP socket that a connection to `address` can reach (one bound to
// that address or to a wildcard address, on its port) belongs to `root` or to a process
// descended from it. False when no such socket exists or any of them is another process's;
// an error when the system's tables cannot be read.
// The error when the system lists a listener without its owner.
inline constexpr std::string_view kListenerOwnerUnknown = "the system does not say which process owns a listener";

[[nodiscard]] Result<bool> listeners_owned_by_tree(const SocketAddress& address, ProcessId root);

// Whether any listening TCP socket, of either family and on any address, is bound to `port`:
// the same tables that `listeners_owned_by_tree` reads, so that a port nobody is listed on is
// one where the owner check meets no stranger. An error when the tables cannot be read.
[[nodiscard]] Result<bool> any_listener_on_port(std::uint16_t port);

}  // namespace korvi::platform::os
