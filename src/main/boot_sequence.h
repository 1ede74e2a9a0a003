// The boot: from the bundled runtime to the host web view on the local server.
#pragma once

#include "platform/app/app_handle.h"
#include "platform/core/result.h"
#include "server_supervisor/server_supervisor.h"

namespace korvi {

// Prepares the runtime, starts the server, records its origin and points the host web view
// at it. Every failure is one start-up error report. Blocking: runs on the blocking pool.
void run_boot_sequence(const platform::AppHandle& app);

// Records the started server's origin and points the host web view at it. Fails when the
// host web view cannot be pointed there, a server that has ended or lost its port included.
[[nodiscard]] Status show_server(const platform::AppHandle& app, const StartedServer& server);

}  // namespace korvi
