#include "main/navigation.h"

#include "platform/core/app_origin.h"

namespace korvi {

bool on_host_navigation(const platform::AppHandle&, const std::shared_ptr<OriginCell>&, const std::string& url) {
  // Only the application's own pages until the full policy is in place.
  return url.starts_with(std::string(platform::kCustomScheme) + "://");
}

platform::NavigationHandler host_navigation_handler(const platform::AppHandle& app,
                                                    std::shared_ptr<OriginCell> origin) {
  return [app, origin = std::move(origin)](const std::string& url) { return on_host_navigation(app, origin, url); };
}

}  // namespace korvi
