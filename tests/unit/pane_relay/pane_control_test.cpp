/*
 * Tests the pane commands the host page sends through a `PaneShell`, in Native mode (panes are web
 * views in the host window, placed by the layout) and Owned mode (panes are windows that
 * set-bounds moves). It covers bounds revisions, exact action matching, the order of the host,
 * label and pane checks, backend call sequences for show, hide, focus, reload and close, scale
 * factors, and cleanup and hide-all, which must reach only "pane-" labels. Many checks plant a
 * failure on one named backend call with `fail_next` and `fail_text`. The reply then shows whether
 * the command got as far as that call.
 */
#include "pane_fixture.h"

namespace korvi {
namespace {

using platform::Json;
using testing::error_of;
using testing::PaneMode;
using testing::PaneShell;

// A pane opened the way the host page opens it.
void open_pane(PaneShell& panes, const std::string& label, bool visible = true) {
  // Opens a 100x100 pane at the origin; `visible` false opens it hidden.
  ASSERT_TRUE(panes.host_call("pane_webview_window_create", {{"label", label},
                                                             {"url", "http://127.0.0.1/" + label},
                                                             {"x", 0},
                                                             {"y", 0},
                                                             {"width", 100},
                                                             {"height", 100},
                                                             {"visible", visible}}));
}

Result<Json> control(PaneShell& panes, const std::string& label, const std::string& action, Json extra = Json::object()) {
  Json args{{"label", label}, {"action", action}};
  // Keys in `extra` are copied over the arguments, so they can also replace `label` or `action`.
  for (auto& [key, value] : extra.items()) args[key] = value;
  return panes.host_call("pane_webview_window_control", args);
}

Json bounds(std::optional<std::uint64_t> revision) {
  Json out{{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}};
  // With no revision the key is left out entirely.
  if (revision) out["revision"] = *revision;
  return out;
}

TEST(AcceptBoundsRevision, OnlyAHigherRevisionIsAcceptedAndRecorded) {
  std::unordered_map<std::string, std::uint64_t> revisions;
  std::vector<bool> accepted;
  // Revision 1 is the first, 3 beats 1, 2 is lower, 3 only equals the record, and 4 beats 3, so
  // the record ends at 4.
  for (std::uint64_t revision : {1, 3, 2, 3, 4}) accepted.push_back(accept_bounds_revision(revisions, "pane-a", revision));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, false, true}));
  EXPECT_EQ(revisions.at("pane-a"), 4u);
  // A label with no record accepts even revision 0; a second 0 only equals the record and is
  // refused.
  EXPECT_TRUE(accept_bounds_revision(revisions, "pane-b", 0));
  EXPECT_FALSE(accept_bounds_revision(revisions, "pane-b", 0));
}

TEST(PaneControl, SetBoundsActsOnlyOnNewerRevisionsInBothModes) {
  for (auto mode : {PaneMode::Native, PaneMode::Owned}) {
    PaneShell panes(mode);
    SCOPED_TRACE(panes.host_label());
    open_pane(panes, "pane-a");
    // An owned set-bounds moves the window; a native one applies the layout, which reads
    // the host window's size. A failure planted there shows whether the call acted.
    const char* probe = mode == PaneMode::Owned ? "set_outer_rect" : "inner_size";
    panes.backend().fail_text = "acted";
    auto set_bounds = [&](std::optional<std::uint64_t> revision) {
      // The failure is planted before each call and cleared after it. "acted" means the probed
      // call was reached; "ok: null" means the command succeeded without reaching it.
      panes.backend().fail_next = probe;
      auto reply = error_of(control(panes, "pane-a", "set-bounds", bounds(revision)));
      panes.backend().fail_next.reset();
      return reply;
    };
    std::vector<std::string> replies;
    for (std::uint64_t revision : {1, 3, 2, 3, 4}) replies.push_back(set_bounds(revision));
    EXPECT_EQ(replies, (std::vector<std::string>{"acted", "acted", "ok: null", "ok: null", "acted"}));
    // Without a revision a call always acts and leaves the record at 4.
    EXPECT_EQ(set_bounds(std::nullopt), "acted");
    EXPECT_EQ(set_bounds(std::nullopt), "acted");
    EXPECT_EQ(lock_relay_state(panes.relay())->revisions.at("pane-a"), 4u);
    // A first revision 0 acts; a second one does not.
    open_pane(panes, "pane-b");
    panes.backend().fail_next = probe;
    EXPECT_EQ(error_of(control(panes, "pane-b", "set-bounds", bounds(0))), "acted");
    panes.backend().fail_next = probe;
    EXPECT_EQ(error_of(control(panes, "pane-b", "set-bounds", bounds(0))), "ok: null");
    panes.backend().fail_next.reset();
  }
}

TEST(PaneControlOwned, RevisionIsRecordedBeforeTheBoundsTest) {
  PaneShell panes(PaneMode::Owned);
  open_pane(panes, "pane-a");
  panes.backend().calls.clear();
  Json no_height{{"x", 1}, {"y", 2}, {"width", 30}, {"revision", 5}};
  // The bounds lack a height and are refused, yet revision 5 is already recorded, so the same
  // revision with valid bounds is then skipped and only 6 moves the window.
  EXPECT_EQ(error_of(control(panes, "pane-a", "set-bounds", no_height)), "PANE_WEBVIEW_INVALID_BOUNDS");
  EXPECT_EQ(error_of(control(panes, "pane-a", "set-bounds", bounds(5))), "ok: null");
  EXPECT_TRUE(panes.calls_of({"set_outer_rect"}).empty());
  EXPECT_EQ(error_of(control(panes, "pane-a", "set-bounds", bounds(6))), "ok: null");
  EXPECT_EQ(panes.calls_of({"set_outer_rect"}), std::vector<std::string>{"set_outer_rect pane-a 1,2 30x40"});
  // A null bound is an absent one; "x" is tested first.
  auto null_x = control(panes, "pane-a", "set-bounds", {{"x", nullptr}, {"y", 2}, {"width", 30}, {"height", 40}});
  EXPECT_EQ(error_of(null_x), "PANE_WEBVIEW_INVALID_BOUNDS");
}

TEST(PaneControlOwned, CloseForgetsTheRevisionsNativeCloseAndCleanupDoNot) {
  {
    PaneShell panes(PaneMode::Owned);
    open_pane(panes, "pane-a");
    ASSERT_TRUE(control(panes, "pane-a", "set-bounds", bounds(3)));
    // An owned close forgets the record, so the reopened pane accepts revision 1 again.
    ASSERT_TRUE(control(panes, "pane-a", "close"));
    EXPECT_FALSE(panes.backend().find("pane-a"));
    open_pane(panes, "pane-a");
    panes.backend().calls.clear();
    ASSERT_TRUE(control(panes, "pane-a", "set-bounds", bounds(1)));
    EXPECT_EQ(panes.calls_of({"set_outer_rect"}).size(), 1u);
    // A close that fails keeps the record.
    panes.backend().fail_next = "close_window";
    panes.backend().fail_text = "will not close";
    EXPECT_EQ(error_of(control(panes, "pane-a", "close")), "will not close");
    EXPECT_EQ(lock_relay_state(panes.relay())->revisions.at("pane-a"), 1u);
    // Clean-up leaves the record as well.
    ASSERT_TRUE(panes.host_call("pane_webview_cleanup", Json::object()));
    EXPECT_EQ(lock_relay_state(panes.relay())->revisions.at("pane-a"), 1u);
  }
  // The default shell is Native. There, close removes the web view but keeps the record at 3.
  PaneShell panes;
  open_pane(panes, "pane-a");
  ASSERT_TRUE(control(panes, "pane-a", "set-bounds", bounds(3)));
  ASSERT_TRUE(control(panes, "pane-a", "close"));
  EXPECT_FALSE(panes.webview("main", "pane-a"));
  open_pane(panes, "pane-a");
  EXPECT_EQ(lock_relay_state(panes.relay())->revisions.at("pane-a"), 3u);
}

TEST(PaneControl, ActionsMatchByteForByte) {
  // These differ from valid actions only in case, spacing or spelling, or are empty.
  for (const char* action : {"Show", "show ", " show", "SHOW", "set_bounds", ""}) {
    SCOPED_TRACE(action);
    PaneShell native;
    // Native mode: the action is matched before the pane is looked up.
    EXPECT_EQ(error_of(control(native, "pane-missing", action)), "PANE_WEBVIEW_INVALID_ACTION");
    PaneShell owned(PaneMode::Owned);
    // Owned mode looks the pane up first, so a missing pane is reported before the bad action.
    EXPECT_EQ(error_of(control(owned, "pane-missing", action)), "PANE_WEBVIEW_NOT_FOUND");
    open_pane(owned, "pane-a");
    EXPECT_EQ(error_of(control(owned, "pane-a", action)), "PANE_WEBVIEW_INVALID_ACTION");
  }
}

TEST(PaneControl, HostCheckLabelCheckAndHostPosition) {
  PaneShell panes;
  panes.host_window()->position = {3, 4};
  for (const char* command : {"pane_webview_window_control", "pane_webview_cleanup", "pane_webview_hide_all"}) {
    SCOPED_TRACE(command);
    // Calls from a pane window are refused before the host position is read, as the unset position
    // below shows.
    EXPECT_EQ(error_of(panes.call_from("pane-a", "pane-a", command, {{"label", "pane-a"}, {"action", "show"}})),
              "PANE_RELAY_NOT_HOST");
  }
  EXPECT_FALSE(lock_relay_state(panes.relay())->host_position);
  // A bad label is refused before the position is recorded. A valid label reaches the recording
  // step, and only then is the missing pane reported.
  EXPECT_EQ(error_of(control(panes, "pane", "show")), "PANE_WEBVIEW_INVALID_LABEL");
  EXPECT_FALSE(lock_relay_state(panes.relay())->host_position);
  EXPECT_EQ(error_of(control(panes, "pane-a", "show")), "PANE_WEBVIEW_NOT_FOUND");
  EXPECT_EQ(lock_relay_state(panes.relay())->host_position->y, 4);
}

TEST(PaneControlOwned, ShowOwnsAndTakesInputHideLetsInputThrough) {
  PaneShell panes(PaneMode::Owned);
  open_pane(panes, "pane-a", false);
  panes.backend().calls.clear();
  ASSERT_TRUE(control(panes, "pane-a", "show"));
  // Show gives the pane its owner, shows it, then lets it take mouse input.
  EXPECT_EQ(panes.backend().calls, (std::vector<std::string>{"set_owner pane-a main", "show_window pane-a",
                                                             "set_ignore_cursor_events pane-a take"}));
  panes.backend().calls.clear();
  ASSERT_TRUE(control(panes, "pane-a", "hide"));
  ASSERT_TRUE(control(panes, "pane-a", "focus"));
  ASSERT_TRUE(control(panes, "pane-a", "reload"));
  // Hide turns to click-through before hiding, the reverse of show.
  EXPECT_EQ(panes.backend().calls, (std::vector<std::string>{"set_ignore_cursor_events pane-a ignore",
                                                             "hide_window pane-a", "focus_window pane-a",
                                                             "reload pane-a"}));
  // A failing hide is the reply; the click-through before it is not.
  panes.backend().fail_next = "set_ignore_cursor_events";
  // A failing click-through call does not fail the hide; only the hide's own failure is returned.
  EXPECT_EQ(error_of(control(panes, "pane-a", "hide")), "ok: null");
  panes.backend().fail_next = "hide_window";
  panes.backend().fail_text = "hide failed";
  EXPECT_EQ(error_of(control(panes, "pane-a", "hide")), "hide failed");
  panes.backend().fail_next = "set_owner";
  panes.backend().fail_text = "no owner";
  EXPECT_EQ(error_of(control(panes, "pane-a", "show")), "no owner");
}

TEST(PaneControlOwned, ShowNeedsTheHostWebViewWindow) {
  PaneShell panes(PaneMode::Owned);
  open_pane(panes, "pane-a", false);
  // The host page calls from window "main", but no web-view window "main" is listed.
  auto host = panes.backend().find("main");
  // Window "main" still exists but is no longer a web-view window.
  host->webview_window = false;
  EXPECT_EQ(error_of(control(panes, "pane-a", "show")), "PANE_LAYOUT_HOST_NOT_FOUND");
  EXPECT_TRUE(panes.calls_of({"show_window"}).empty());
}

TEST(PaneControlOwned, SetBoundsUsesAUsableScaleFactorElseTheWindowsOwn) {
  struct Case {
    Json scale;
    std::string placed;
  };
  // A scale of 2 doubles the bounds to 2,4 60x80. A scale of 0, -1 or null falls back to the
  // window's own scale of 3, giving 3,6 90x120.
  for (const auto& c : std::vector<Case>{{2, "set_outer_rect pane-a 2,4 60x80"},
                                         {0, "set_outer_rect pane-a 3,6 90x120"},
                                         {-1, "set_outer_rect pane-a 3,6 90x120"},
                                         {nullptr, "set_outer_rect pane-a 3,6 90x120"}}) {
    SCOPED_TRACE(c.scale.dump());
    PaneShell panes(PaneMode::Owned);
    open_pane(panes, "pane-a");
    panes.backend().find("pane-a")->scale = 3;
    panes.backend().calls.clear();
    Json args = bounds(std::nullopt);
    args["scaleFactor"] = c.scale;
    ASSERT_TRUE(control(panes, "pane-a", "set-bounds", args));
    EXPECT_EQ(panes.calls_of({"set_outer_rect"}), std::vector<std::string>{c.placed});
  }
}

TEST(PaneControlNative, ActionsOnThePaneWebViewAndItsEntry) {
  PaneShell panes;
  // The `topHeight` metric gives the layout room to place the pane.
  ASSERT_TRUE(panes.host_call("pane_layout_set_metrics", {{"metrics", {{"topHeight", 56}}}}));
  open_pane(panes, "pane-a");
  auto* pane = panes.webview("main", "pane-a");
  const auto placed = pane->rect;
  // Reads the layout's wanted visibility under its mutex.
  auto wanted = [&] {
    std::lock_guard lock(panes.layout().mutex);
    return panes.layout().panes.at("pane-a").visible;
  };

  ASSERT_TRUE(control(panes, "pane-a", "hide"));
  EXPECT_FALSE(pane->visible);
  EXPECT_FALSE(wanted());
  ASSERT_TRUE(panes.host_call("pane_layout_set_mode", {{"mode", "host-fullscreen"}}));
  panes.backend().calls.clear();
  // Showing a pane from host-fullscreen switches the layout back to Workspace and ends with a
  // focus.
  ASSERT_TRUE(control(panes, "pane-a", "show"));
  EXPECT_TRUE(pane->visible);
  EXPECT_TRUE(wanted());
  EXPECT_EQ(panes.layout().mode, LayoutMode::Workspace);
  EXPECT_EQ(panes.backend().calls.back(), "focus_webview pane-a");

  // The bounds given to a native pane do not move it.
  ASSERT_TRUE(control(panes, "pane-a", "set-bounds", {{"x", 500}, {"y", 500}, {"width", 5}, {"height", 5}}));
  EXPECT_EQ(pane->rect.position.x, placed.position.x);
  EXPECT_EQ(pane->rect.size.width, placed.size.width);

  panes.backend().calls.clear();
  ASSERT_TRUE(control(panes, "pane-a", "focus"));
  ASSERT_TRUE(control(panes, "pane-a", "reload"));
  ASSERT_TRUE(control(panes, "pane-a", "close"));
  // A native close hides the web view before closing it, and the layout's entry is removed.
  EXPECT_EQ(panes.backend().calls, (std::vector<std::string>{"focus_webview pane-a", "reload pane-a",
                                                             "hide_webview pane-a", "close_webview pane-a"}));
  std::lock_guard lock(panes.layout().mutex);
  EXPECT_FALSE(panes.layout().panes.contains("pane-a"));
}

TEST(PaneControlNative, HostWindowMissing) {
  PaneShell panes;
  auto caller = *panes.app().get_window("main");
  auto keep = panes.backend().window_list;
  panes.backend().window_list.clear();  // the calling window is still "main", but no longer listed
  // The action "Show" does not match any action byte for byte, yet the missing host is the reply,
  // so the host is looked up before the action is matched.
  PaneControlArgs args{"pane-a", "Show", {}, {}, {}, {}, {}, {}};
  auto reply = pane_webview_window_control(caller, panes.app(), panes.relay(), panes.layout(), args);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "PANE_LAYOUT_HOST_NOT_FOUND");
}

// Windows and web views of every kind of label, in both modes.
void add_lookalikes(PaneShell& panes) {
  // These are the one real pane, an empty suffix, no dash, the wrong case, and a leading
  // character.
  for (const char* label : {"pane-a", "pane-", "pane", "Pane-b", "xpane-c"}) {
    if (panes.mode == PaneMode::Native) {
      testing::ensure_window(panes.shell, "main", label);
    } else {
      platform::WindowOptions options;
      options.label = label;
      platform::WebviewOptions webview;
      webview.label = label;
      (void)panes.backend().create_webview_window(options, webview);
    }
  }
  panes.backend().calls.clear();
}

TEST(PaneCleanup, ClosesOnlyPanesAndLeavesTheRelayAlone) {
  for (auto mode : {PaneMode::Native, PaneMode::Owned}) {
    PaneShell panes(mode);
    SCOPED_TRACE(panes.host_label());
    add_lookalikes(panes);
    ASSERT_TRUE(panes.host_call("pane_relay_bind", {{"instanceId", "i"}, {"epoch", 1}, {"label", "pane-a"}}));
    // The first close is made to fail, yet cleanup still replies ok and goes on to "pane-".
    panes.backend().fail_next = mode == PaneMode::Native ? "close_webview" : "close_window";
    EXPECT_EQ(error_of(panes.host_call("pane_webview_cleanup", Json::object())), "ok: null");
    const std::string hide = mode == PaneMode::Native ? "hide_webview" : "hide_window";
    const std::string close = mode == PaneMode::Native ? "close_webview" : "close_window";
    // Each pane is hidden, then closed, and no lookalike is touched.
    EXPECT_EQ(panes.calls_of({"hide_webview pane", "hide_window pane", "close_webview", "close_window"}),
              (std::vector<std::string>{hide + " pane-a", close + " pane-a", hide + " pane-", close + " pane-"}));
    // The relay binding made above survives cleanup.
    EXPECT_TRUE(lock_relay_state(panes.relay())->bindings.contains("i"));
    if (mode == PaneMode::Native) {
      EXPECT_EQ(panes.layout().mode, LayoutMode::HostFullscreen);
    }
  }
  PaneShell empty;
  // Cleanup with no panes at all also succeeds and leaves the layout in host-fullscreen.
  EXPECT_EQ(error_of(empty.host_call("pane_webview_cleanup", Json::object())), "ok: null");
  EXPECT_EQ(empty.layout().mode, LayoutMode::HostFullscreen);
}

TEST(PaneHideAll, HidesOnlyPanes) {
  for (auto mode : {PaneMode::Native, PaneMode::Owned}) {
    PaneShell panes(mode);
    SCOPED_TRACE(panes.host_label());
    add_lookalikes(panes);
    EXPECT_EQ(error_of(panes.host_call("pane_webview_hide_all", Json::object())), "ok: null");
    const std::string hide = mode == PaneMode::Native ? "hide_webview" : "hide_window";
    EXPECT_EQ(panes.calls_of({hide + " pane", hide + " Pane", hide + " xpane"}),
              (std::vector<std::string>{hide + " pane-a", hide + " pane-"}));
    EXPECT_TRUE(panes.calls_of({"close"}).empty());
  }
}

TEST(PaneHideAll, NativePanesComeBackWithTheWorkspace) {
  PaneShell panes;
  ASSERT_TRUE(panes.host_call("pane_layout_set_metrics", {{"metrics", {{"topHeight", 56}}}}));
  open_pane(panes, "pane-a", true);
  open_pane(panes, "pane-b", false);
  // Hide-all puts the layout in host-fullscreen. Going back to workspace shows again only the pane
  // that was wanted visible, not the one opened hidden.
  ASSERT_TRUE(panes.host_call("pane_webview_hide_all", Json::object()));
  EXPECT_FALSE(panes.webview("main", "pane-a")->visible);
  EXPECT_EQ(panes.layout().mode, LayoutMode::HostFullscreen);
  ASSERT_TRUE(panes.host_call("pane_layout_set_mode", {{"mode", "workspace"}}));
  EXPECT_TRUE(panes.webview("main", "pane-a")->visible);
  EXPECT_FALSE(panes.webview("main", "pane-b")->visible);
}

}  // namespace
}  // namespace korvi
