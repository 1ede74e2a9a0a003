// The start page's commands and the start-up error report.
#pragma once

#include <string>

#include "platform/app/app_handle.h"
#include "server_supervisor/server_trust.h"

namespace korvi {

// Sends "startup-error" {"title", "detail"} to every page and writes both to standard error.
void report_startup_error(const platform::AppHandle& app, const std::string& title, const std::string& detail);

// Tells the user that the server whose page was shown is gone or no longer holds its port: one
// line, then the start page with a start-up error, whose Retry starts a new server, where the
// host web view still shows that server's page or the start page and no newer server is
// recorded. Nothing once the shell is quitting.
void report_server_loss(const platform::AppHandle& app, const ServerLoss& loss);

// Asks the application to exit with code 0; the exit path stops the server first.
void quit(const platform::AppHandle& app);

// Runs the boot sequence again on the blocking pool and returns when it has ended.
void retry(const platform::AppHandle& app);

}  // namespace korvi
