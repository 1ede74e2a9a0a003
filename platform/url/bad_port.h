// Ports that web engines refuse to fetch from, whatever answers there.
#pragma once

#include <cstdint>

namespace korvi::platform::url {

// https://fetch.spec.whatwg.org/#bad-port
// A page served on such a port never loads in a web view: the engine fails the load before
// it connects.
[[nodiscard]] bool is_bad_port(std::uint16_t port);

}  // namespace korvi::platform::url
