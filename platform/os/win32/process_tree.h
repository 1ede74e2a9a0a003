// Forcible stop of a process and everything descended from it, by the system's taskkill.
#pragma once

#include "platform/os/process.h"

namespace korvi::platform::os::win32 {

// "taskkill /PID <pid> /T /F" from the system directory (never looked up in PATH or the
// working directory), with its output going to the null device.
[[nodiscard]] Command taskkill_command(ProcessId pid);

// Runs the command with our own standard input and waits a bounded time for it to end. Its
// status and any failure to start it are ignored: the caller checks on the process itself.
void run_ignoring_outcome(const Command& command);

}  // namespace korvi::platform::os::win32
