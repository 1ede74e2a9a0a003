// Resolves the capabilities against the permission manifests into the command access
// table, and writes that table as C++ source. Runs while the program is built, so the
// program carries only the resolved table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/acl.h"
#include "platform/core/result.h"

namespace korvi::tools::grants {

struct Capability {
  std::string identifier;
  bool local = false;                    // pages of the application's own origin
  std::vector<std::string> remote_urls;  // URL patterns of remote pages
  std::vector<std::string> webviews;     // label patterns
  std::vector<std::string> windows;      // label patterns
  std::vector<std::string> permissions;  // identifiers, in order
};

// {"name": …, "default": [ids]?, "sets": [{"identifier", "permissions"}]?,
//  "permissions": [{"identifier", "commands": {"allow": […], "deny": […]}}]}
[[nodiscard]] Result<platform::acl::PermissionManifest> parse_manifest(std::string_view json);

// {"identifier", "description"?, "local"?, "remote": {"urls": […]}?, "webviews"?, "windows"?,
//  "permissions": […]}
[[nodiscard]] Result<Capability> parse_capability(std::string_view json);

// Every command of every permission a capability names gets, per capability and in the
// capabilities' order, one grant for local pages (when the capability has them) and one
// per remote URL pattern, each with the capability's label patterns. A command that two
// permissions of one capability name is granted once by it.
[[nodiscard]] Result<platform::acl::CommandAccessTable> resolve(
    const platform::acl::Manifests& manifests, const std::vector<Capability>& capabilities);

// The C++ source that defines the functions of config/access_table.h.
[[nodiscard]] std::string generate_source(const platform::acl::PermissionManifest& app_manifest,
                                          const platform::acl::CommandAccessTable& table);

}  // namespace korvi::tools::grants
