#include "platform/acl/acl.h"
#include "platform/core/app_origin.h"

namespace korvi::platform::acl {

namespace {

// "platform:window.set_title" → "allow-set-title".
std::string permission_name(std::string_view command) {
  std::string verb(command.substr(command.find('.') + 1));
  for (char& c : verb) {
    if (c == '_') c = '-';
  }
  return "allow-" + verb;
}

}  // namespace

Manifests platform_manifests() {
  Manifests out;
  for (std::string_view command : kPlatformCommands) {
    std::string_view area = command.substr(0, command.find('.'));
    area.remove_prefix(area.find(':') + 1);
    PermissionManifest& part = out["core:" + std::string(area)];
    part.name = "core:" + std::string(area);
    std::string name = permission_name(command);
    part.permissions[name] = Permission{name, {std::string(command)}, {}};
    // Setting a window's title is the one command outside the default sets: a page that
    // may retitle its window asks for it by name.
    if (command == "platform:window.set_title") continue;
    if (!part.default_set) part.default_set.emplace();
    part.default_set->push_back(name);
  }

  PermissionManifest core{.name = "core", .default_set = std::vector<std::string>{}, .permission_sets = {}, .permissions = {}};
  for (const auto& [name, part] : out) core.default_set->push_back(name + ":default");
  out["core"] = std::move(core);
  return out;
}

}  // namespace korvi::platform::acl
