/*
 * Tests how apply on the layout manager places the host web view and the pane web views of window
 * "main", using LayoutFixture's scripted backend. Each test sets up panes, a top band, a window
 * size and a scale, then calls apply. It checks the backend calls in their order, the rects the
 * web views end up with, and the state the manager keeps between applies: applied_host,
 * applied_slot, active_pane and each entry's shown flag. Placed starts from a fixture that has
 * been laid out once and had its calls drained, so a test sees only what a later apply adds.
 * Failures are injected with backend().fail_next, and the tests check which later calls are
 * skipped and which state is left unrecorded.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "layout_fixture.h"

namespace korvi {
namespace {

using testing::LayoutFixture;
using testing::rect;
using testing::same_rect;
using Calls = std::vector<std::string>;

// 1200 by 800 with the top band at 56: the slot is the right 34 %.
const double kSlotX = 1200 - 0.34 * 1200;
// With kSlotX at 792 the slot reaches the right edge of the window, and in these tests it runs
// from y 56 to the bottom, 800 - 56 = 744 high.
const double kSlotWidth = 1200 - kSlotX;  // the room right of the edge: 408 exactly

// The fixture after a first apply with "pane-a" wanted visible and "pane-b" not.
struct Placed : LayoutFixture {
  // pane-a ends up shown and active, while pane-b has the slot's bounds but stays hidden;
  // take_calls drains the log so the first apply's calls never reach a test's expectations.
  Placed() {
    upsert_pane(*manager, "pane-a", PaneVisibility::Visible);
    upsert_pane(*manager, "pane-b", PaneVisibility::Hidden);
    report_top(56);
    EXPECT_TRUE(apply());
    take_calls();
  }
};

// In owned-window mode apply succeeds without reading window "main" or making any backend call,
// and applied_slot is left as StaleSlot.
TEST(ApplyLayout, OwnedWindowModeTouchesNothing) {
  LayoutFixture layout;
  // The value is written with spaces around it, so the switch is read after trimming.
  layout.env.set("KORVI_NATIVE_CHILD_WEBVIEWS", " off ");
  upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
  layout.report_top(56);
  // In native mode an empty window list makes apply fail with PANE_LAYOUT_HOST_NOT_FOUND, so a
  // success here shows the window is never looked up.
  layout.backend().window_list.clear();  // not even window "main" is looked at
  EXPECT_TRUE(layout.apply());
  EXPECT_TRUE(layout.take_calls().empty());
  EXPECT_TRUE(std::holds_alternative<StaleSlot>(layout.manager->applied_slot));
}

TEST(ApplyLayout, HostWindowMissingOrUnreadableIsAnError) {
  {
    LayoutFixture layout;
    layout.backend().window_list.clear();
    auto applied = layout.apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "PANE_LAYOUT_HOST_NOT_FOUND");
  }
  // A failing size or scale read ends the apply with the backend's own text before any web view is
  // touched, and nothing is recorded as applied.
  for (const char* operation : {"inner_size", "scale_factor"}) {
    SCOPED_TRACE(operation);
    LayoutFixture layout;
    layout.backend().fail_next = operation;
    layout.backend().fail_text = std::string(operation) + " unreadable";
    auto applied = layout.apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), std::string(operation) + " unreadable");
    EXPECT_TRUE(layout.take_calls().empty());
    EXPECT_FALSE(layout.manager->applied_host);
  }
}

// The first apply in workspace mode sets the host to the whole client area and gives every pane
// the slot, visible or not. Only the wanted pane is shown in the pass over the panes; the active
// pane is then shown once more and focused, which puts it on top and gives it the keyboard.
TEST(ApplyLayout, HostCoversTheClientAreaAndVisiblePanesFillTheSlot) {
  LayoutFixture layout;
  upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
  upsert_pane(*layout.manager, "pane-b", PaneVisibility::Hidden);
  layout.report_top(56);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"set_bounds main-host", "set_bounds pane-a", "show_webview pane-a",
                                        "set_bounds pane-b", "show_webview pane-a", "focus_webview pane-a"}));
  EXPECT_TRUE(same_rect(layout.view("main-host").rect, rect(0, 0, 1200, 800)));
  EXPECT_TRUE(same_rect(layout.view("pane-a").rect, rect(kSlotX, 56, kSlotWidth, 744)));
  EXPECT_TRUE(same_rect(layout.view("pane-b").rect, rect(kSlotX, 56, kSlotWidth, 744)));
  EXPECT_EQ(layout.manager->active_pane, "pane-a");
  EXPECT_TRUE(layout.entry("pane-a").shown);
  EXPECT_FALSE(layout.entry("pane-b").shown);
  // applied_host holds the logical size used, and the next apply measures any change against it.
  EXPECT_EQ(layout.manager->applied_host, (PaneRect{0, 0, 1200, 800}));
}

// When the host size, the slot and every shown flag match what was recorded, apply makes no call
// at all, not even a refocus.
TEST(ApplyLayout, SecondApplyWithNothingChangedMakesNoCall) {
  Placed layout;
  ASSERT_TRUE(layout.apply());
  EXPECT_TRUE(layout.take_calls().empty());
}

// Logical size is physical size divided by the scale, with the scale raised to 0.01 when it is
// lower or NaN: 12 / 0.01 = 1200 for scales 0, -3 and NaN. 2401 / 2 = 1200.5 shows the size is not
// rounded, and a 0 by 0 window is raised to 1 by 1.
TEST(ApplyLayout, LogicalSizeIsPhysicalOverTheScaleOfAtLeastAHundredth) {
  struct Case {
    double scale;
    platform::PhysicalSize physical;
    double width, height;
  } cases[] = {{1.5, {1800, 1200}, 1200, 800},
               {2.0, {2401, 1600}, 1200.5, 800},
               {0.0, {12, 8}, 1200, 800},
               {-3.0, {12, 8}, 1200, 800},
               {std::nan(""), {12, 8}, 1200, 800},
               {1.0, {0, 0}, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    LayoutFixture layout;
    layout.main->scale = c.scale;
    layout.main->physical_size = c.physical;
    ASSERT_TRUE(layout.apply());
    EXPECT_TRUE(same_rect(layout.view("main-host").rect, rect(0, 0, c.width, c.height)));
  }
}

// Placed was laid out at 1200 by 800; 3000 / 2.5 and 2000 / 2.5 give the same size again.
TEST(ApplyLayout, ResizeBelowHalfAPixelChangesNothingAndFromHalfAPixelRefocuses) {
  Placed layout;
  layout.main->scale = 2.5;
  layout.main->physical_size = platform::PhysicalSize{3000, 2000};
  ASSERT_TRUE(layout.apply());  // 1200 by 800 again: nothing moved
  EXPECT_TRUE(layout.take_calls().empty());
  layout.main->physical_size = platform::PhysicalSize{3001, 2001};  // 0.4 logical pixel more
  ASSERT_TRUE(layout.apply());
  // Both sides moved by only 0.4, under the half-pixel threshold, so the host keeps its old rect.
  EXPECT_TRUE(layout.take_calls().empty());
  EXPECT_TRUE(same_rect(layout.view("main-host").rect, rect(0, 0, 1200, 800)));

  // Each apply records what it found, so the next one is measured from 1200.4 by 800.4.
  layout.main->scale = 2;
  layout.main->physical_size = platform::PhysicalSize{2402, 1601};  // 1201 by 800.5
  // The width goes from 1200.4 to 1201, a move of 0.6, so the host counts as moved. The slot's
  // left edge moves by 0.66 × 0.6 ≈ 0.4 and its height by 0.1, so neither pane is placed again.
  ASSERT_TRUE(layout.apply());
  // The slot moved by less than half a pixel, so only the host is re-sized and the active
  // pane is brought to the front again.
  EXPECT_EQ(layout.take_calls(), (Calls{"set_bounds main-host", "show_webview pane-a", "focus_webview pane-a"}));
  EXPECT_TRUE(same_rect(layout.view("main-host").rect, rect(0, 0, 1201, 800.5)));

  // Exactly half a pixel taller: the host and the slot (744.5 to 745 high) both count as moved.
  layout.main->physical_size = platform::PhysicalSize{2402, 1602};
  // Host and slot heights both change by exactly 0.5, so a move of half a pixel or more counts and
  // one below half a pixel does not.
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"set_bounds main-host", "set_bounds pane-a", "set_bounds pane-b",
                                        "show_webview pane-a", "focus_webview pane-a"}));
  EXPECT_DOUBLE_EQ(layout.view("pane-a").rect.size.height, 745);
}

// An invalidated slot makes apply set the host and every pane again and refocus the active pane,
// even though the size has not changed.
TEST(ApplyLayout, InvalidatedSlotPlacesEverythingAgainAndRefocuses) {
  Placed layout;
  invalidate_applied_slot(*layout.manager);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"set_bounds main-host", "set_bounds pane-a", "set_bounds pane-b",
                                        "show_webview pane-a", "focus_webview pane-a"}));
}

// In HostFullscreen mode every apply shows and focuses the host and hides each pane, even panes it
// already hid the time before. A failed hide does not end the apply, active_pane is cleared, and
// applied_slot becomes an empty optional rather than StaleSlot.
TEST(ApplyLayout, HostFullscreenHidesPanesOnEveryApplyAndWorkspaceBringsThemBack) {
  Placed layout;
  set_layout_mode(*layout.manager, LayoutMode::HostFullscreen);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) layout.backend().fail_next = "hide_webview";  // ignored
    ASSERT_TRUE(layout.apply());
    EXPECT_EQ(layout.take_calls(),
              (Calls{"show_webview main-host", "focus_webview main-host", "hide_webview pane-a", "hide_webview pane-b"}));
    EXPECT_FALSE(layout.manager->active_pane);
    EXPECT_EQ(std::get<std::optional<PaneRect>>(layout.manager->applied_slot), std::nullopt);
  }
  // The wanted visibility survives fullscreen; only the shown flag is cleared, so Workspace can
  // show the pane again.
  EXPECT_TRUE(layout.entry("pane-a").visible);
  EXPECT_FALSE(layout.entry("pane-a").shown);

  // Back in Workspace both panes are placed again and only pane-a is shown. The host is not set
  // because its size has not changed.
  set_layout_mode(*layout.manager, LayoutMode::Workspace);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"set_bounds pane-a", "show_webview pane-a", "set_bounds pane-b",
                                        "show_webview pane-a", "focus_webview pane-a"}));
  EXPECT_TRUE(layout.view("pane-a").visible);
  EXPECT_FALSE(layout.view("pane-b").visible);
}

// In HostFullscreen a failed set_bounds, show or focus on the host ends the apply with that call's
// text before any pane is hidden. applied_host stays empty, so the next apply sets the host again.
TEST(ApplyLayout, HostFailuresEndTheApplyWithTheirText) {
  for (const char* operation : {"set_bounds", "show_webview", "focus_webview"}) {
    SCOPED_TRACE(operation);
    LayoutFixture layout;
    upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
    set_layout_mode(*layout.manager, LayoutMode::HostFullscreen);
    layout.backend().fail_next = operation;
    auto applied = layout.apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "simulated failure");
    EXPECT_FALSE(layout.manager->applied_host);
    auto calls = layout.take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide_webview pane-a"), 0);
  }
}

// Without a reported top band there is no slot, so a visible pane is hidden on each apply, with no
// change check to skip the call. Once the band arrives, the pane is placed and shown while the
// unchanged host is left alone.
TEST(ApplyLayout, WithoutTopBandPanesAreHiddenUntilOneIsReported) {
  LayoutFixture layout;
  upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"set_bounds main-host", "hide_webview pane-a"}));
  EXPECT_EQ(std::get<std::optional<PaneRect>>(layout.manager->applied_slot), std::nullopt);
  ASSERT_TRUE(layout.apply());  // still no slot: hidden again
  EXPECT_EQ(layout.take_calls(), (Calls{"hide_webview pane-a"}));

  layout.report_top(56);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(),
            (Calls{"set_bounds pane-a", "show_webview pane-a", "show_webview pane-a", "focus_webview pane-a"}));
  EXPECT_TRUE(same_rect(layout.view("pane-a").rect, rect(kSlotX, 56, kSlotWidth, 744)));
}

TEST(ApplyLayout, PaneWithoutItsWebViewIsSkippedAndKeepsItsFlag) {
  // The fixture is built with an empty list of pane web views, so "pane-late" is registered
  // without a web view behind it.
  LayoutFixture layout(std::vector<std::string>{});
  upsert_pane(*layout.manager, "pane-late", PaneVisibility::Visible);
  layout.report_top(56);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"set_bounds main-host"}));
  EXPECT_FALSE(layout.entry("pane-late").shown);
  EXPECT_FALSE(layout.manager->active_pane);

  // A newly added web view alone does not change the slot or the host, so the slot is invalidated
  // to make apply place and show the pane.
  layout.add_webview("pane-late");
  invalidate_applied_slot(*layout.manager);
  ASSERT_TRUE(layout.apply());
  EXPECT_TRUE(layout.entry("pane-late").shown);
  EXPECT_EQ(layout.manager->active_pane, "pane-late");
}

// Making pane-b visible needs no bounds call because it already has the slot's rect. As the last
// visible pane it becomes active, so it is shown in the pass, shown again as active and focused,
// while pane-a stays shown underneath.
TEST(ApplyLayout, LastVisiblePaneBecomesActiveAndAChangeRefocuses) {
  Placed layout;
  set_pane_visible(*layout.manager, "pane-b", PaneVisibility::Visible);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"show_webview pane-b", "show_webview pane-b", "focus_webview pane-b"}));
  EXPECT_EQ(layout.manager->active_pane, "pane-b");
  EXPECT_TRUE(layout.view("pane-a").visible);  // both share the slot

  // Hiding the active pane hands the focus back to the other, already shown pane.
  set_pane_visible(*layout.manager, "pane-b", PaneVisibility::Hidden);
  // Hiding the active pane hides only pane-b; pane-a needs no show in the pass, but as the new
  // active pane it is shown once more and focused.
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"hide_webview pane-b", "show_webview pane-a", "focus_webview pane-a"}));
  EXPECT_EQ(layout.manager->active_pane, "pane-a");
}

// Web views are drawn in the order they were added, each over the ones before: of several
// visible panes the one added last is the one a person sees, and it keeps the keyboard when
// the window is resized, whatever the labels' order.
TEST(ApplyLayout, ThePaneOnTopIsActiveAndKeepsTheFocusOnAResize) {
  // The web views are added pane-b first, so pane-a is drawn on top and is the one made active.
  // The resize then moves the host and slot, and the last call still focuses pane-a.
  LayoutFixture layout({"pane-b", "pane-a"});
  upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
  upsert_pane(*layout.manager, "pane-b", PaneVisibility::Visible);
  layout.report_top(56);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.manager->active_pane, "pane-a");
  layout.take_calls();
  layout.main->physical_size = platform::PhysicalSize{1000, 700};
  ASSERT_TRUE(layout.apply());
  auto calls = layout.take_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "focus_webview pane-a");
  EXPECT_EQ(layout.manager->active_pane, "pane-a");
}

// Hiding the only visible pane leaves no active pane. Showing it again costs one show in the pass
// plus the active pane's show and focus, and a third apply with nothing changed makes no call.
TEST(ApplyLayout, PaneShownAgainAfterAHideIsShownOnceAndMadeActive) {
  Placed layout;
  set_pane_visible(*layout.manager, "pane-a", PaneVisibility::Hidden);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"hide_webview pane-a"}));
  EXPECT_FALSE(layout.manager->active_pane);
  set_pane_visible(*layout.manager, "pane-a", PaneVisibility::Visible);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"show_webview pane-a", "show_webview pane-a", "focus_webview pane-a"}));
  EXPECT_EQ(layout.manager->active_pane, "pane-a");
  ASSERT_TRUE(layout.apply());
  EXPECT_TRUE(layout.take_calls().empty());
}

// The slot is marked stale and each shown flag is set to the opposite of what is wanted, so the
// apply must place both panes, show pane-a and hide pane-b. Whichever of these calls fails, the
// apply ends before the focus.
TEST(ApplyLayout, PaneFailureEndsTheApplySoTheNextOneRepeatsTheWork) {
  for (const char* operation : {"set_bounds", "show_webview", "hide_webview"}) {
    SCOPED_TRACE(operation);
    Placed layout;
    {
      // The host stays as applied, so the pane's call is the first of its kind.
      std::lock_guard lock(layout.manager->mutex);
      layout.manager->applied_slot = StaleSlot{};
      layout.manager->panes["pane-a"].shown = false;
      layout.manager->panes["pane-b"].shown = true;
    }
    layout.backend().fail_next = operation;
    auto applied = layout.apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "simulated failure");
    auto calls = layout.take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus_webview pane-a"), 0);
    EXPECT_TRUE(std::holds_alternative<StaleSlot>(layout.manager->applied_slot));
    // With hide_webview failing, pane-a's show has already gone through, yet its flag is still
    // false: shown flags are kept only when the whole apply succeeds.
    EXPECT_FALSE(layout.entry("pane-a").shown);
    EXPECT_TRUE(layout.entry("pane-b").shown);

    // Because nothing was recorded, the next apply repeats every call, from the first set_bounds
    // to the focus.
    ASSERT_TRUE(layout.apply());
    EXPECT_EQ(layout.take_calls(), (Calls{"set_bounds pane-a", "show_webview pane-a", "set_bounds pane-b",
                                          "hide_webview pane-b", "show_webview pane-a", "focus_webview pane-a"}));
    EXPECT_TRUE(layout.entry("pane-a").shown);
    EXPECT_FALSE(layout.entry("pane-b").shown);
  }
}

// A failed focus on the active pane is not an error, and the pane is still recorded as active.
TEST(ApplyLayout, ActivePaneFocusFailureIsIgnored) {
  LayoutFixture layout;
  upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
  layout.report_top(56);
  layout.backend().fail_next = "focus_webview";
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.manager->active_pane, "pane-a");
}

// A 0 by 0 window becomes 1 by 1. The top band of 900 is cut to that height, so the slot starts at
// y 1; the negative pane width and the height left below the band are raised to 1, and x = 1 - 1 =
// 0.
TEST(ApplyLayout, TinyWindowGetsRectsOfAtLeastOnePixel) {
  LayoutFixture layout;
  layout.main->physical_size = platform::PhysicalSize{0, 0};
  upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
  {
    std::lock_guard lock(layout.manager->mutex);
    layout.manager->metrics.top_height = 900;
    layout.manager->metrics.pane_width = -50;
  }
  ASSERT_TRUE(layout.apply());
  EXPECT_TRUE(same_rect(layout.view("main-host").rect, rect(0, 0, 1, 1)));
  EXPECT_TRUE(same_rect(layout.view("pane-a").rect, rect(0, 1, 1, 1)));
}

// remove_pane drops the entry at once but leaves active_pane as it is until the next apply clears
// it. Removing a label that was never added does nothing.
TEST(ApplyLayout, RemovedPaneIsForgottenButStaysActiveUntilTheNextApply) {
  Placed layout;
  remove_pane(*layout.manager, "pane-a");
  remove_pane(*layout.manager, "pane-never");
  EXPECT_EQ(layout.manager->active_pane, "pane-a");
  EXPECT_FALSE(layout.manager->panes.contains("pane-a"));
  ASSERT_TRUE(layout.apply());
  EXPECT_FALSE(layout.manager->active_pane);
  // Unknown labels are left alone.
  set_pane_visible(*layout.manager, "pane-never", PaneVisibility::Visible);
  // set_pane_visible changes only existing entries and never creates one.
  EXPECT_FALSE(layout.manager->panes.contains("pane-never"));
}

// upsert replaces an existing entry and marks it as not shown, so the next apply shows the pane
// again. There is no bounds call because the slot has not changed.
TEST(ApplyLayout, UpsertReplacesTheEntryAsNotShown) {
  Placed layout;
  upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
  EXPECT_FALSE(layout.entry("pane-a").shown);
  ASSERT_TRUE(layout.apply());
  EXPECT_EQ(layout.take_calls(), (Calls{"show_webview pane-a", "show_webview pane-a", "focus_webview pane-a"}));
}

// current_content_slot works out the slot from the stored mode and metrics for the size it is
// given, without calling apply. It gives none until a top band is known and none in
// HostFullscreen.
TEST(ApplyLayout, CurrentContentSlotFollowsTheStoredModeAndMetrics) {
  LayoutFixture layout;
  EXPECT_FALSE(current_content_slot(*layout.manager, 1200, 800));
  layout.report_top(56);
  EXPECT_EQ(current_content_slot(*layout.manager, 1200, 800), (PaneRect{kSlotX, 56, kSlotWidth, 744}));
  set_layout_mode(*layout.manager, LayoutMode::HostFullscreen);
  EXPECT_FALSE(current_content_slot(*layout.manager, 1200, 800));
}

// apply runs on a worker thread while this thread serves the backend calls it hands over. The slot
// is invalidated so that the apply has calls to make.
TEST(ApplyLayout, WorksFromAnotherThreadWhileTheMainThreadServesItsCalls) {
  Placed layout;
  invalidate_applied_slot(*layout.manager);
  layout.env.set("KORVI_PANE_LAYOUT_DEBUG", "1");  // the bounds reads go through the main thread too
  ::testing::internal::CaptureStderr();
  // This thread keeps pumping the backend until the apply has finished, because the apply waits
  // for its calls to be served here. The captured stderr only keeps the debug lines out of the
  // test output.
  auto done = std::async(std::launch::async, [&] { return layout.apply(); });
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) layout.backend().pump();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(layout.manager->active_pane, "pane-a");
}

}  // namespace
}  // namespace korvi
