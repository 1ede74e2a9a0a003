// Readiness of a freshly started local server, decided from outside: the root page is asked
// for over loopback HTTP, again and again, until something on the port answers with an HTTP
// status line, the child process has ended, or the time-out has passed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/process.h"

namespace korvi {

enum class ReadyOutcome { Ready, Exited, TimedOut };

// Whether the child has ended. A check that cannot tell answers false.
using ChildEnded = std::function<bool()>;

// The host to connect to for a configured listening host: the wildcard addresses "0.0.0.0"
// and "::" become "127.0.0.1"; any other host comes back unchanged.
[[nodiscard]] std::string probe_host(std::string_view host);

// Blocks until the server on (probe_host(host), port) answers, the child has ended, or
// timeout_ms has passed. The deadline is checked between attempts only, so the wait can end
// up to one attempt (about 6 seconds) after it. Never touches the child beyond asking
// whether it has ended.
[[nodiscard]] ReadyOutcome wait_until_ready(const ChildEnded& child_ended, std::string_view host,
                                            std::uint16_t port, std::uint64_t timeout_ms);

// The same for a child process, asked through its exit state without waiting; a state that
// cannot be read counts as still running.
[[nodiscard]] ReadyOutcome wait_until_ready(platform::os::Process& child, std::string_view host,
                                            std::uint16_t port, std::uint64_t timeout_ms);

}  // namespace korvi
