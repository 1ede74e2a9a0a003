// Command access control: the permission manifests, the command access table that the
// build resolves from the capabilities, and the check that every page command passes
// before it reaches a handler.
//
// A capability gives permissions (named sets of commands) to web views by label and by
// the address of the page they show. The build resolves the capabilities into one grant
// per command, capability and page context; only that table is in the program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/glob.h"
#include "platform/core/result.h"
#include "platform/url/pattern.h"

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

// The table with every label pattern compiled and every URL pattern parsed, ready for the
// access check. Built once when the application context is built; read-only afterwards
// and read from any thread without a lock. An empty one refuses every command.
class AccessControl {
 public:
  AccessControl() = default;

  // Fails on the first label or URL pattern that does not compile, naming it.
  [[nodiscard]] static Result<AccessControl> build(Manifests manifests, CommandAccessTable table,
                                                   OwnManifest own_manifest);

  [[nodiscard]] const Manifests& manifests() const { return manifests_; }
  [[nodiscard]] const CommandAccessTable& table() const { return table_; }
  [[nodiscard]] OwnManifest own_manifest() const { return own_manifest_; }

 private:
  friend Result<std::vector<const CommandGrant*>> check_access(const AccessControl&,
                                                               std::string_view, std::string_view,
                                                               std::string_view, std::string_view,
                                                               std::optional<std::uint16_t>);

  struct CompiledGrant {
    CommandGrant grant;
    std::optional<url::UrlPattern> url;  // remote grants only
    std::vector<LabelGlob> windows;
    std::vector<LabelGlob> webviews;
  };
  using CompiledMap = std::map<std::string, std::vector<CompiledGrant>, std::less<>>;

  Manifests manifests_;
  CommandAccessTable table_;
  OwnManifest own_manifest_ = OwnManifest::Present;
  CompiledMap allowed_;
  CompiledMap denied_;
};

// The access check of one page command, before any handler sees it.
//
// The call is local when `page_url` is on the application's own origin (kAppOrigin) and
// remote otherwise; a local grant holds only for local calls, a remote grant only for
// remote calls whose page matches its URL pattern. A call is refused when a denied grant
// holds for its context, or when no allowed grant holds for its context and has a web-view
// pattern matching `webview_label` or a window pattern matching `window_label`. A command
// the table does not list is refused, except, without an own manifest, the application's
// own commands (those not starting with "platform:" or "plugin:").
//
// An allowed grant whose pattern names a loopback host with any port ("http://127.0.0.1:*")
// holds only for a page on `server_port`, the port of the application's running server, and
// for no loopback page when that is none: the grant is meant for the server, not for whatever
// else listens on loopback. Denied grants keep matching every port.
//
// Allowed: the grants that apply (pointing into `control`). Refused: the refusal text,
// which names the command.
[[nodiscard]] Result<std::vector<const CommandGrant*>> check_access(const AccessControl& control,
                                                                    std::string_view command,
                                                                    std::string_view webview_label,
                                                                    std::string_view window_label,
                                                                    std::string_view page_url,
                                                                    std::optional<std::uint16_t> server_port);

// The platform's own manifests: "core" (whose default set gathers the parts' defaults),
// "core:event", "core:window" and "core:webview", over the commands of kPlatformCommands.
[[nodiscard]] Manifests platform_manifests();

}  // namespace korvi::platform::acl
