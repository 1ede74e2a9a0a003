// The host web view's navigation hook.
#pragma once

#include <memory>
#include <string>

#include "main/app_state.h"
#include "platform/app/app_handle.h"

namespace korvi {

// Decides one navigation of the host web view; true lets it go ahead.
bool on_host_navigation(const platform::AppHandle& app, const std::shared_ptr<OriginCell>& origin,
                        const std::string& url);

// The hook as installed on the host web view: it owns its handle clone and origin reference.
platform::NavigationHandler host_navigation_handler(const platform::AppHandle& app,
                                                    std::shared_ptr<OriginCell> origin);

}  // namespace korvi
