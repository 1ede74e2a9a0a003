#include "main/context.h"

#include "config/access_control.h"
#include "platform/acl/acl.h"
#include "platform/ipc/page_api.h"

namespace korvi {

std::vector<std::string> global_page_scripts() {
  return {platform::ipc::page_api_script(), platform::ipc::dialog_plugin_script(),
          platform::ipc::opener_plugin_script()};
}

platform::AppContext platform_context(std::shared_ptr<const config::ShellContext> context) {
  platform::AppContext out;
  out.asset = [context](std::string_view key) -> std::optional<std::string> {
    auto bytes = context->assets.get(key);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  out.content_security_policy = [context](std::string_view key) {
    return platform::assets::policy_for_page(context->config.content_security_policy, context->assets, key);
  };
  auto table = std::make_shared<const platform::acl::CommandAccessTable>(config::resolved_access_table());
  out.check_access = [table](const platform::AccessRequest& request) -> Status {
    return platform::acl::check_access(*table, request.command, request.webview_label, request.window_label,
                                       request.page_url);
  };
  out.global_scripts = context->global_scripts;
  out.default_icon = {context->default_window_icon.width, context->default_window_icon.height,
                      context->default_window_icon.rgba};
  return out;
}

}  // namespace korvi
