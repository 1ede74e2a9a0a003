// The kernel's socket diagnostics (the interface `ss` reads), for the listeners on a port: the
// request in either of its forms, and the reading of one datagram of its reply apart from the
// socket it came over, so that any text a reply may hold can be fed to it.
#pragma once

#include <cstdint>
#include <optional>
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

// Which form of the request asks the kernel.
enum class DiagForm {
  BothFamilies,  // the older form, one pass over the kernel's listeners for IPv4 and IPv6
  EachFamily,    // one request for each family
};

// The listening TCP sockets on `port`, of either family, as the kernel's diagnostics list them
// in reply to a request of that form; none when the kernel refuses it.
[[nodiscard]] std::optional<std::vector<ListeningSocket>> diagnosed_listeners(std::uint16_t port, DiagForm form);

}  // namespace korvi::platform::os::posix
