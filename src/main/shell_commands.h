// The start page's commands and the start-up error report.
#pragma once

#include <string>

#include "platform/app/app_handle.h"

namespace korvi {

// Sends "startup-error" {"title", "detail"} to every page and writes both to standard error.
void report_startup_error(const platform::AppHandle& app, const std::string& title, const std::string& detail);

// Asks the application to exit with code 0; the exit path stops the server first.
void quit(const platform::AppHandle& app);

// Runs the boot sequence again on the blocking pool and returns when it has ended.
void retry(const platform::AppHandle& app);

}  // namespace korvi
