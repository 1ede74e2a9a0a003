// The run-event handler: the exit path, and the host window's size, scale and moves.
#pragma once

#include "platform/app/app_handle.h"
#include "platform/app/run_event.h"

namespace korvi {

void on_run_event(const platform::AppHandle& app, platform::RunEvent& event);

// Stops the server, then asks for the exit that the handler lets through.
void shutdown_task(const platform::AppHandle& app);

}  // namespace korvi
