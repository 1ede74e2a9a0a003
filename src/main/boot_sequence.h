// The boot: from the bundled runtime to the host web view on the local server.
#pragma once

#include "platform/app/app_handle.h"

namespace korvi {

// Prepares the runtime, starts the server, records its origin and points the host web view
// at it. Every failure is one start-up error report. Blocking: runs on the blocking pool.
void run_boot_sequence(const platform::AppHandle& app);

}  // namespace korvi
