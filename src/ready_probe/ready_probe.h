// Readiness of a freshly started local server, decided from outside: the root page is asked
// for over loopback HTTP, again and again, until something on the port answers with an HTTP
// status line, the child process has ended, or the time-out has passed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/process.h"
#include "platform/os/tcp.h"

namespace korvi {

enum class ReadyOutcome { Ready, Exited, TimedOut };

// Whether the child has ended. A check that cannot tell answers false.
using ChildEnded = std::function<bool()>;
// Whether the listener that accepted a connection to this address is the child's own (or a
// descendant's), so that another local program on the port is never taken for our server.
using ListenerIsOurs = std::function<bool(const platform::os::SocketAddress&)>;

// The host to connect to for a configured listening host: the wildcard addresses "0.0.0.0"
// and "::" become "127.0.0.1"; any other host comes back unchanged.
[[nodiscard]] std::string probe_host(std::string_view host);

// Blocks until the server on (probe_host(host), port) answers from a listener that is ours,
// the child has ended, or timeout_ms has passed; an answer from another listener is no
// answer, and the wait goes on. The deadline is checked between attempts only, so the wait can end
// up to one attempt (about 6 seconds) after it. Never touches the child beyond asking
// whether it has ended.
[[nodiscard]] ReadyOutcome wait_until_ready(const ChildEnded& child_ended,
                                            const ListenerIsOurs& listener_is_ours, std::string_view host,
                                            std::uint16_t port, std::uint64_t timeout_ms);

// The same for a child process, asked through its exit state without waiting (a state that
// cannot be read counts as still running); the listener must belong to the child's process
// tree, and one whose owner cannot be read is not ours.
[[nodiscard]] ReadyOutcome wait_until_ready(platform::os::Process& child, std::string_view host,
                                            std::uint16_t port, std::uint64_t timeout_ms);

}  // namespace korvi
