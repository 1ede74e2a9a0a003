// Turns the application context into what the platform needs of it.
#pragma once

#include <memory>

#include "config/shell_context.h"
#include "platform/app/app.h"
#include "server_supervisor/server_trust.h"

namespace korvi {

// The platform's view of `context`, which it keeps alive. The access check lets the grants
// meant for the server's loopback origin hold only on the port `origin` records.
platform::AppContext platform_context(std::shared_ptr<const config::ShellContext> context,
                                      std::shared_ptr<OriginCell> origin);

// The platform's global page scripts, in their order: page API, folder dialog, link opener.
std::vector<std::string> global_page_scripts();

}  // namespace korvi
