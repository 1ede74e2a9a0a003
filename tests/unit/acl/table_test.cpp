// The resolved table against what the grants are meant to say, written out here by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/access_table.h"
#include "platform/acl/acl.h"
#include "platform/core/app_origin.h"

namespace korvi::platform::acl {
namespace {

// Host stands for the grants with webviews "main" and "main-host", and Pane for the grants with
// "pane-*". Both expects the host grants first and then the pane grants.
enum Callers { Host, Pane, Both };

// Who may call each command, by capability.
const std::vector<std::pair<std::string, Callers>>& expected_callers() {
  // The list holds 19 of the app's own commands and ten "platform:" commands. Only
  // pane_relay_to_host is for Pane alone, and only the two event listen commands are for Both.
  static const std::vector<std::pair<std::string, Callers>> table = {
      {"clear_credential", Host},
      {"load_credential", Host},
      {"store_credential", Host},
      {"sync_credential", Host},
      {"retry", Host},
      {"quit", Host},
      {"pick_directory", Host},
      {"pane_relay_bind", Host},
      {"pane_relay_unbind", Host},
      {"pane_relay_to_guest", Host},
      {"pane_relay_to_host", Pane},
      {"pane_layout_set_mode", Host},
      {"pane_layout_set_metrics", Host},
      {"pane_layout_is_native", Host},
      {"pane_layout_debug_state", Host},
      {"pane_webview_window_create", Host},
      {"pane_webview_window_control", Host},
      {"pane_webview_cleanup", Host},
      {"pane_webview_hide_all", Host},
      {"platform:event.listen", Both},
      {"platform:event.unlisten", Both},
      {"platform:event.emit", Host},
      {"platform:event.emit_to", Host},
      {"platform:window.title", Host},
      {"platform:window.set_title", Host},
      {"platform:window.inner_size", Host},
      {"platform:window.outer_position", Host},
      {"platform:window.scale_factor", Host},
      {"platform:webview.bounds", Host},
  };
  return table;
}

std::vector<CommandGrant> five_grants(std::vector<std::string> webviews) {
  std::vector<CommandGrant> out;
  out.push_back({GrantContext::local(), {}, webviews});
  for (const char* url : {"http://127.0.0.1:*", "http://127.0.0.1:*/*", "http://localhost:*",
                          "http://localhost:*/*"}) {
    out.push_back({GrantContext::remote(url), {}, webviews});
  }
  return out;
}

// Because the sizes must match first, a command granted in the table but missing from the expected
// list fails here instead of passing unnoticed.
TEST(ResolvedTable, EveryCommandHasFiveGrantsPerCapabilityInOrder) {
  const CommandAccessTable table = config::resolved_access_table();
  const auto host = five_grants({"main", "main-host"});
  const auto pane = five_grants({"pane-*"});

  ASSERT_EQ(table.allowed.size(), expected_callers().size());
  for (const auto& [command, callers] : expected_callers()) {
    std::vector<CommandGrant> expected;
    // Both takes both branches, host first, so a Both command expects ten grants. Host or Pane
    // alone expects five.
    if (callers != Pane) expected.insert(expected.end(), host.begin(), host.end());
    if (callers != Host) expected.insert(expected.end(), pane.begin(), pane.end());
    auto it = table.allowed.find(command);
    ASSERT_NE(it, table.allowed.end()) << command;
    EXPECT_EQ(it->second, expected) << command;
  }
  // No permission that reaches the resolved table denies anything.
  EXPECT_TRUE(table.denied.empty());
}

// Counts as "own" any command without the "platform:" prefix. The platform commands are compared
// with kPlatformCommands as sets, so the order of that list is not checked.
TEST(ResolvedTable, CoversTheOwnCommandsAndEveryPlatformCommand) {
  const CommandAccessTable table = config::resolved_access_table();
  std::set<std::string> platform_commands;
  std::size_t own = 0;
  for (const auto& [command, grants] : table.allowed) {
    if (command.starts_with("platform:")) platform_commands.insert(command);
    else ++own;
  }
  // Nineteen is the number of own commands in expected_callers.
  EXPECT_EQ(own, 19u);
  EXPECT_EQ(platform_commands, std::set<std::string>(kPlatformCommands.begin(), kPlatformCommands.end()));
}

// The app manifest has no default and no sets. Its permissions iterate in identifier order, which
// the sorted expected list relies on. Inside "allow-pane-relay-host" the eleven commands keep
// their written order, and that order is not alphabetical.
TEST(AppManifest, NinePermissionsWithTheirCommandsInOrder) {
  const PermissionManifest manifest = config::app_manifest();
  EXPECT_EQ(manifest.name, kAppManifestName);
  EXPECT_FALSE(manifest.default_set);
  EXPECT_TRUE(manifest.permission_sets.empty());
  const std::vector<Permission> expected = {
      {"allow-clear-credential", {"clear_credential"}, {}},
      {"allow-load-credential", {"load_credential"}, {}},
      {"allow-pane-relay-guest", {"pane_relay_to_host"}, {}},
      {"allow-pane-relay-host",
       {"pane_relay_bind", "pane_relay_unbind", "pane_relay_to_guest", "pane_webview_hide_all",
        "pane_webview_cleanup", "pane_webview_window_create", "pane_webview_window_control",
        "pane_layout_set_mode", "pane_layout_set_metrics", "pane_layout_is_native",
        "pane_layout_debug_state"},
       {}},
      {"allow-pick-directory", {"pick_directory"}, {}},
      {"allow-quit", {"quit"}, {}},
      {"allow-retry", {"retry"}, {}},
      {"allow-store-credential", {"store_credential"}, {}},
      {"allow-sync-credential", {"sync_credential"}, {}},
  };
  std::vector<Permission> actual;
  for (const auto& [id, permission] : manifest.permissions) {
    // Every map key must equal the identifier stored in its own permission.
    EXPECT_EQ(id, permission.identifier);
    actual.push_back(permission);
  }
  EXPECT_EQ(actual, expected);
}

// The "core" default names three other manifests' defaults. "core:window" has an "allow-set-title"
// permission for platform:window.set_title, but that permission does not appear in the window
// default list.
TEST(PlatformManifests, CoreDefaultIsEveryPlatformCommandButSetTitle) {
  const Manifests manifests = platform_manifests();
  ASSERT_TRUE(manifests.contains("core"));
  EXPECT_EQ(*manifests.at("core").default_set,
            (std::vector<std::string>{"core:event:default", "core:webview:default",
                                      "core:window:default"}));
  const auto& window = manifests.at("core:window");
  ASSERT_TRUE(window.permissions.contains("allow-set-title"));
  EXPECT_EQ(window.permissions.at("allow-set-title").allowed_commands,
            std::vector<std::string>{"platform:window.set_title"});
  const auto& defaults = *window.default_set;
  EXPECT_EQ(std::count(defaults.begin(), defaults.end(), "allow-set-title"), 0);
  EXPECT_EQ(manifests.at("core:event").permissions.at("allow-emit-to").allowed_commands,
            std::vector<std::string>{"platform:event.emit_to"});
}

}  // namespace
}  // namespace korvi::platform::acl
