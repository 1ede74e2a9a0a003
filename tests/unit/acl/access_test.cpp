// The access check over the real resolved table, against outcomes worked out here from a
// small table of who may call what from where.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/access_table.h"
#include "platform/acl/acl.h"
#include "platform/core/app_origin.h"

namespace korvi::platform::acl {
namespace {

// The kind of caller that a webview label stands for in these cases. By kCallers, Host covers
// exactly "main" and "main-host", Pane covers labels that begin with "pane-", and Nobody covers
// everything else.
enum class Who { Host, Pane, Nobody };
enum class Place { Local, Server127, ServerLocalhost, Outside };

struct Caller {
  const char* label;
  Who who;
};
struct Page {
  const char* url;
  Place place;
};

// The port of the running server in the cases below.
constexpr std::uint16_t kServerPort = 31415;

// The labels sit on the edges of the matching. "pane-" has an empty suffix and still counts as a
// pane. "pane", "PANE-x" and "main-host2" count as Nobody, so the match is exact and
// case-sensitive.
const std::vector<Caller> kCallers = {
    {"main", Who::Host},   {"main-host", Who::Host},   {"pane-x", Who::Pane},
    {"pane-", Who::Pane},  {"pane", Who::Nobody},      {"PANE-x", Who::Nobody},
    {"main-host2", Who::Nobody},
};

const std::vector<Page> kPages = {
    {"korvi://localhost/index.html", Place::Local},
    {"http://127.0.0.1:31415/", Place::Server127},
    {"http://localhost:31415/a?b#c", Place::ServerLocalhost},
    {"https://127.0.0.1:31415/", Place::Outside},
    {"http://127.0.0.2:31415/", Place::Outside},
    {"http://example.com/", Place::Outside},
};

// The one own command a pane may call; the host may call the other eighteen.
const std::vector<std::string> kOwnCommands = {
    "clear_credential",        "load_credential",         "store_credential",
    "sync_credential",         "retry",                   "quit",
    "pick_directory",          "pane_relay_bind",         "pane_relay_unbind",
    "pane_relay_to_guest",     "pane_relay_to_host",      "pane_layout_set_mode",
    "pane_layout_set_metrics", "pane_layout_is_native",   "pane_layout_debug_state",
    "pane_webview_window_create", "pane_webview_window_control", "pane_webview_cleanup",
    "pane_webview_hide_all",
};

// Works out the expected allowance from the two command lists alone. The host may call every own
// command except pane_relay_to_host, plus every platform command. A pane may call only
// pane_relay_to_host and the two event listen commands. For example, "retry" from a pane gives
// false.
bool may_call(Who who, const std::string& command) {
  const bool own = std::find(kOwnCommands.begin(), kOwnCommands.end(), command) != kOwnCommands.end();
  const bool platform =
      std::find(kPlatformCommands.begin(), kPlatformCommands.end(), command) != kPlatformCommands.end();
  switch (who) {
    case Who::Host:
      return (own && command != "pane_relay_to_host") || platform;
    case Who::Pane:
      return command == "pane_relay_to_host" || command == "platform:event.listen" ||
             command == "platform:event.unlisten";
    case Who::Nobody:
      return false;
  }
  return false;
}

// How many of a capability's five grants fit a page: the local one, or the two patterns
// of the page's host.
std::size_t fitting_grants(Place place) {
  // A Server127 page matches both loopback patterns of the grants, which gives 2. A Local page
  // matches only the local grant, which gives 1.
  switch (place) {
    case Place::Local: return 1;
    case Place::Server127:
    case Place::ServerLocalhost: return 2;
    case Place::Outside: return 0;
  }
  return 0;
}

class AccessCheck : public ::testing::Test {
 protected:
  // Builds one AccessControl from the real manifests and resolved table, shared by every test of
  // the suite through the static control_. TearDownTestSuite deletes it again.
  static void SetUpTestSuite() {
    auto built = AccessControl::build(platform_manifests(), config::resolved_access_table(),
                                      config::kOwnManifest);
    ASSERT_TRUE(built) << built.error();
    control_ = new AccessControl(std::move(*built));
  }
  static void TearDownTestSuite() {
    delete control_;
    control_ = nullptr;
  }

  // Crosses every command with every caller and page. A call must pass exactly when may_call
  // allows it and the page is not Outside. For example, "quit" from "main" at the localhost page
  // expects two Remote grants, each listing "main". A refusal must name the command in quotes.
  void expect_matrix(const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
      for (const Caller& caller : kCallers) {
        for (const Page& page : kPages) {
          const bool expected = may_call(caller.who, command) && page.place != Place::Outside;
          // The window's label never matters: pass one that would match otherwise.
          auto result = check_access(*control_, command, caller.label, "main", page.url, kServerPort);
          const std::string what = command + " from " + caller.label + " at " + page.url;
          ASSERT_EQ(result.has_value(), expected) << what;
          if (expected) {
            EXPECT_EQ(result->size(), fitting_grants(page.place)) << what;
            for (const CommandGrant* grant : *result) {
              EXPECT_EQ(grant->context.kind,
                        page.place == Place::Local ? ContextKind::Local : ContextKind::Remote)
                  << what;
              // Host grants must carry the literal pattern "main" and pane grants the literal
              // pattern "pane-*". Each is found by exact string comparison in webview_labels.
              const char* pattern = caller.who == Who::Host ? "main" : "pane-*";
              EXPECT_NE(std::find(grant->webview_labels.begin(), grant->webview_labels.end(),
                                  pattern),
                        grant->webview_labels.end())
                  << what;
            }
          } else {
            EXPECT_NE(result.error().find("\"" + command + "\""), std::string::npos)
                << what << ": " << result.error();
          }
        }
      }
    }
  }

  static AccessControl* control_;
};

AccessControl* AccessCheck::control_ = nullptr;

TEST_F(AccessCheck, OwnCommandsByLabelAndPage) { expect_matrix(kOwnCommands); }

TEST_F(AccessCheck, PlatformCommandsByLabelAndPage) {
  expect_matrix(std::vector<std::string>(kPlatformCommands.begin(), kPlatformCommands.end()));
}

// The matrix expects each of these to be refused for every caller and page. That holds only while
// none of them appears in kOwnCommands or kPlatformCommands. The list covers a changed case, a
// trailing space, an empty name and a near-miss of a platform command.
TEST_F(AccessCheck, PluginAndUnknownCommandsAreRefusedEverywhere) {
  expect_matrix({"plugin:dialog|open", "plugin:dialog|message", "plugin:opener|open_url",
                 "no_such_command", "", "RETRY", "retry ", "platform:event.listen2"});
}

// Only the webview label decides. A pane webview inside the "main" window is refused "retry",
// while "main-host" inside a "pane-x" window is allowed it.
TEST_F(AccessCheck, OnlyTheWebViewLabelDecides) {
  EXPECT_FALSE(check_access(*control_, "retry", "pane-x", "main", "korvi://localhost/", kServerPort));
  EXPECT_TRUE(check_access(*control_, "retry", "main-host", "pane-x", "korvi://localhost/", kServerPort));
  EXPECT_TRUE(check_access(*control_, "pane_relay_to_host", "pane-x", "pane-x",
                           "http://127.0.0.1:31415/x", kServerPort));
}

TEST_F(AccessCheck, OnlyTheOwnOriginIsLocal) {
  for (const char* url : {"korvi://localhost", "korvi://localhost/", "korvi://localhost/a/b?c#d"}) {
    auto result = check_access(*control_, "quit", "main-host", "main", url, kServerPort);
    ASSERT_TRUE(result) << url;
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ(result->front()->context.kind, ContextKind::Local);
  }
  for (const char* url : {"korvi://localhost:8080/", "korvi://other/", "http://korvi.localhost/",
                          "https://korvi.localhost/", "file:///index.html", "about:blank", "",
                          "not a url", "http://[::1/", "http://127.0.0.1:99999/"}) {
    EXPECT_FALSE(check_access(*control_, "quit", "main-host", "main", url, kServerPort)) << url;
  }
}

// The loopback grants are the server's: any path on its port under either loopback name, and
// no other loopback page, whoever listens there.
TEST_F(AccessCheck, LoopbackGrantsHoldOnlyOnTheServersPort) {
  // The server field is the running server's port. nullopt means no server runs, so no loopback
  // page passes.
  struct Case {
    const char* url;
    std::optional<std::uint16_t> server;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", 1, true},
      {"http://127.0.0.1:65535/a/b/c?q=1#f", 65535, true},
      {"http://127.0.0.1/", 80, true},
      {"http://localhost/", 80, true},
      {"http://localhost:3000/x", 3000, true},
      {"http://LOCALHOST:3000/x", 3000, true},
      {"http://user:pw@127.0.0.1:2/", 2, true},
      {"http://127.0.0.1:3001/", 3000, false},
      {"http://localhost:3001/x", 3000, false},
      {"http://127.0.0.1/", 3000, false},
      {"http://127.0.0.1:3000/", std::nullopt, false},
      {"http://localhost:3000/", std::nullopt, false},
  };
  for (const Case& c : cases) {
    for (const char* command : {"sync_credential", "platform:event.listen"}) {
      auto result = check_access(*control_, command, "main-host", "main", c.url, c.server);
      ASSERT_EQ(result.has_value(), c.allowed) << command << " at " << c.url;
      if (c.allowed) {
        // Two grants are expected here, one for each loopback pattern.
        EXPECT_EQ(result->size(), 2u) << c.url;
      }
    }
    // The pane's one allowed command follows the same port rule as the host's commands.
    auto pane = check_access(*control_, "pane_relay_to_host", "pane-a", "pane-a", c.url, c.server);
    EXPECT_EQ(pane.has_value(), c.allowed) << "pane at " << c.url;
  }
}

AccessControl small_control(CommandAccessTable table, OwnManifest own) {
  auto built = AccessControl::build({}, std::move(table), own);
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(*built) : AccessControl();
}

// A grant that names a fixed port holds on that port whatever server port is passed, including
// none. Its port is not narrowed to the server's, and a different port never matches it.
TEST(AccessControl, LoopbackGrantWithAFixedPortIsNotNarrowed) {
  CommandAccessTable table;
  table.allowed["x"] = {{GrantContext::remote("http://127.0.0.1:5000"), {}, {"*"}}};
  const AccessControl control = small_control(std::move(table), OwnManifest::Present);
  EXPECT_TRUE(check_access(control, "x", "w", "n", "http://127.0.0.1:5000/", std::nullopt));
  EXPECT_TRUE(check_access(control, "x", "w", "n", "http://127.0.0.1:5000/", 31415));
  EXPECT_FALSE(check_access(control, "x", "w", "n", "http://127.0.0.1:5001/", 5001));
}

TEST(AccessControl, DeniedGrantWinsByContextAlone) {
  CommandAccessTable table;
  table.allowed["x"] = {{GrantContext::local(), {}, {"*"}},
                        {GrantContext::remote("http://localhost:*"), {}, {"*"}}};
  table.denied["x"] = {{GrantContext::remote("http://localhost:*"), {}, {"nobody"}}};
  AccessControl control = small_control(std::move(table), OwnManifest::Present);
  EXPECT_TRUE(check_access(control, "x", "w", "n", "korvi://localhost/", std::nullopt));
  // A denied loopback grant keeps every port, the server's and others alike.
  EXPECT_FALSE(check_access(control, "x", "w", "n", "http://localhost:1/", 1));
  auto refused = check_access(control, "x", "w", "n", "http://localhost:1/", 31415);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("\"x\""), std::string::npos);
}

// This grant has a window pattern and no webview patterns. Webview "any" inside window "win-1"
// passes, but webview "win-1" inside window "other" is refused, so the window label decides here.
TEST(AccessControl, WindowPatternsAllowWhenPresent) {
  CommandAccessTable table;
  table.allowed["x"] = {{GrantContext::local(), {"win-*"}, {}}};
  AccessControl control = small_control(std::move(table), OwnManifest::Present);
  EXPECT_TRUE(check_access(control, "x", "any", "win-1", "korvi://localhost/", std::nullopt));
  EXPECT_FALSE(check_access(control, "x", "win-1", "other", "korvi://localhost/", std::nullopt));
}

// With the own manifest Absent, own commands pass from any label and page with an empty grant
// list. Platform and plugin commands still need grants, and this table has none.
TEST(AccessControl, WithoutOwnManifestOwnCommandsPassButPlatformOnesNeedGrants) {
  AccessControl control = small_control({}, OwnManifest::Absent);
  auto own = check_access(control, "retry", "anything", "", "http://example.com/", std::nullopt);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());
  EXPECT_FALSE(check_access(control, "platform:event.emit", "main", "main", "korvi://localhost/", std::nullopt));
  EXPECT_FALSE(check_access(control, "plugin:dialog|open", "main", "main", "korvi://localhost/", std::nullopt));
  EXPECT_FALSE(check_access(AccessControl(), "retry", "main", "main", "korvi://localhost/", std::nullopt));
}

// Each bad pattern stops the build: an unparsable URL, an empty URL, an empty webview label
// pattern and an empty window label pattern. The error must name both the offending text and the
// command "cmd", and the empty URL appears quoted as "".
TEST(AccessControl, BadPatternsStopTheBuildAndNameThePattern) {
  struct Case {
    CommandGrant grant;
    const char* named;
  };
  for (const auto& c : std::vector<Case>{
           {{GrantContext::remote("not a pattern"), {}, {"main"}}, "not a pattern"},
           {{GrantContext::remote(""), {}, {"main"}}, "\"\""},
           {{GrantContext::local(), {}, {""}}, "label pattern"},
           {{GrantContext::local(), {""}, {"main"}}, "label pattern"},
       }) {
    CommandAccessTable table;
    table.allowed["cmd"] = {c.grant};
    auto built = AccessControl::build({}, std::move(table), OwnManifest::Present);
    ASSERT_FALSE(built) << c.named;
    EXPECT_NE(built.error().find(c.named), std::string::npos) << built.error();
    EXPECT_NE(built.error().find("cmd"), std::string::npos) << built.error();
  }
}

}  // namespace
}  // namespace korvi::platform::acl
