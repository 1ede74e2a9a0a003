// Who listens on a TCP port: the check that the program answering on a loopback port is one
// we started, and not another local program that took the port before it.
#pragma once

#include "platform/core/result.h"
#include "platform/os/process.h"
#include "platform/os/tcp.h"

namespace korvi::platform::os {

// Whether every listening TCP socket that a connection to `address` can reach (one bound to
// that address or to a wildcard address, on its port) belongs to `root` or to a process
// descended from it. False when no such socket exists or any of them is another process's;
// an error when the system's tables cannot be read.
[[nodiscard]] Result<bool> listeners_owned_by_tree(const SocketAddress& address, ProcessId root);

}  // namespace korvi::platform::os
