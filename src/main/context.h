// Turns the application context into what the platform needs of it.
#pragma once

#include <memory>

#include "config/shell_context.h"
#include "platform/app/app.h"

namespace korvi {

// The platform's view of `context`, which it keeps alive.
platform::AppContext platform_context(std::shared_ptr<const config::ShellContext> context);

// The platform's global page scripts, in their order: page API, folder dialog, link opener.
std::vector<std::string> global_page_scripts();

}  // namespace korvi
