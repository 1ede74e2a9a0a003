/*
 * Builds the platform's AppContext from the shared shell context. Each callback captures the
 * shared_ptr, so the context stays alive as long as the platform holds the callbacks. The access
 * check also captures the origin cell, so it reads the port recorded at the moment of each call
 * rather than at build time.
 */
#include "main/context.h"

#include "platform/acl/acl.h"
#include "platform/ipc/page_api.h"

namespace korvi {

std::vector<std::string> global_page_scripts() {
  return {platform::ipc::page_api_script(), platform::ipc::dialog_plugin_script(),
          platform::ipc::opener_plugin_script()};
}

platform::AppContext platform_context(std::shared_ptr<const config::ShellContext> context,
                                      std::shared_ptr<OriginCell> origin) {
  platform::AppContext out;
  out.asset = [context](std::string_view key) -> std::optional<std::string> {
    auto bytes = context->assets.get(key);
    if (!bytes) return std::nullopt;  // a damaged stream is served as missing
    return std::move(*bytes);
  };
  out.content_security_policy = [context](std::string_view key) {
    return platform::assets::policy_for_page(context->config.content_security_policy, context->assets, key);
  };
  out.check_access = [context, origin](const platform::AccessRequest& request) -> Status {
    auto allowed = platform::acl::check_access(context->access, request.command, request.webview_label,
                                               request.window_label, request.page_url, grant_port(*origin, request.page_url));
    // A refusal becomes a failed Status carrying the check's own error text; a pass is an empty
    // Status.
    if (!allowed) return fail(allowed.error());
    return {};
  };
  out.global_scripts = context->global_scripts;
  out.default_icon = {context->default_window_icon.width, context->default_window_icon.height,
                      context->default_window_icon.rgba};
  return out;
}

}  // namespace korvi
