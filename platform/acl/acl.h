// Command access control: the permission manifests, the command access table that the
// build resolves from the capabilities, and the check that every page command passes
// before it reaches a handler.
//
// A capability gives permissions (named sets of commands) to web views by label and by
// the address of the page they show. The build resolves the capabilities into one grant
// per command, capability and page context; only that table is in the program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace korvi::platform::acl {

// The name of the application's own manifest; identifiers without a ":" refer to it.
inline constexpr std::string_view kAppManifestName = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;

  bool operator==(const Permission&) const = default;
};

// A manifest names permissions and sets of them. A set lists identifiers: a name without
// ":" is a permission or set of the same manifest, a name with ":" is "manifest:entry".
struct PermissionManifest {
  std::string name;
  std::optional<std::vector<std::string>> default_set;  // "<name>:default"
  std::map<std::string, std::vector<std::string>, std::less<>> permission_sets;
  std::map<std::string, Permission, std::less<>> permissions;

  bool operator==(const PermissionManifest&) const = default;
};

using Manifests = std::map<std::string, PermissionManifest, std::less<>>;

// Where the calling page is: on the application's own origin (local), or anywhere else
// (remote), where a grant holds only for pages that match its URL pattern.
enum class ContextKind { Local, Remote };

struct GrantContext {
  ContextKind kind = ContextKind::Local;
  std::string url_pattern;  // remote only

  static GrantContext local() { return {}; }
  static GrantContext remote(std::string pattern) {
    return {ContextKind::Remote, std::move(pattern)};
  }
  bool operator==(const GrantContext&) const = default;
};

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> window_labels;   // label patterns
  std::vector<std::string> webview_labels;  // label patterns

  bool operator==(const CommandGrant&) const = default;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// The resolved grants. No grant carries a scope, so the table has no scope maps.
struct CommandAccessTable {
  GrantMap allowed;
  GrantMap denied;

  bool operator==(const CommandAccessTable&) const = default;
};

// Whether the application has a manifest of its own. With one, its own commands need a
// grant like the platform's; without one, they pass unchecked.
enum class OwnManifest { Absent, Present };

// The platform's own manifests: "core" (whose default set gathers the parts' defaults),
// "core:event", "core:window" and "core:webview", over the commands of kPlatformCommands.
[[nodiscard]] Manifests platform_manifests();

}  // namespace korvi::platform::acl
