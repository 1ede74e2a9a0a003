// The kernel's socket diagnostics (the interface `ss` reads), for the listeners on a port:
// the reading of one datagram of its reply, apart from the socket it came over, so that any
// text a reply may hold can be fed to it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/os/listeners.h"

namespace korvi::platform::os::posix {

enum class DiagReply {
  More,     // the dump goes on in a later datagram
  Done,     // the dump has ended
  Refused,  // the kernel refused, or the datagram is not a reply it could have sent
};

// Reads the parts of one datagram of a dump of listening TCP sockets and appends those on
// `port` to `out`. Never reads outside `datagram`, whose start must be aligned as a netlink
// header is; bytes left over that do not hold a whole part make the datagram Refused.
[[nodiscard]] DiagReply read_diag_datagram(std::span<const char> datagram, std::uint16_t port,
                                           std::vector<ListeningSocket>& out);

}  // namespace korvi::platform::os::posix
