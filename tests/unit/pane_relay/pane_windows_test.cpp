/*
 * Tests the pane-window helpers (set_window_bounds, follow_host_move, emit_host_layout and
 * set_window_owner) against the headless platform backend held by a PaneShell. Each test adds
 * web-view windows through the backend, runs a helper, then checks the calls the backend recorded,
 * filtered by prefix with calls_of, or the fields of a headless window. A failure is injected by
 * naming a backend call in fail_next and the text it should fail with in fail_text.
 * follow_host_move keeps the last host position in the relay state, so in a test the first move
 * only records that position unless one was stored beforehand.
 */
#include "pane_fixture.h"

namespace korvi {
namespace {

using platform::PhysicalPosition;
using testing::PaneMode;
using testing::PaneShell;

// A web-view window placed at a physical rectangle.
platform::testing::HeadlessWindow* add_window(PaneShell& panes, const std::string& label, PhysicalPosition at,
                                              double width, double height) {
  // The inner size is given in the options, while the position is written straight onto the
  // headless window after creation rather than through a platform call.
  platform::WindowOptions options;
  options.label = label;
  options.inner_size = {width, height};
  platform::WebviewOptions webview;
  webview.label = label;
  (void)panes.backend().create_webview_window(options, webview);
  auto* window = panes.backend().find(label);
  window->position = at;
  return window;
}

// Dereferences the lookup result without a check, so the label must already exist in the app.
platform::Window handle(PaneShell& panes, const std::string& label) { return *panes.app().get_window(label); }

TEST(SetWindowBounds, ScalesRoundsHalvesAwayFromZeroAndSaturates) {
  // Each case gives a logical rectangle and an optional scale, plus the physical rectangle
  // expected in set_outer_rect. For example, 10.5,20.25 300x200 at scale 1.5 gives 15.75→16,
  // 30.375→30, 450x300. Halves round away from zero, so -0.5→-1 and -2.5→-3. Values of ±1e12 clamp
  // to the int32 limits. A scale of zero, negative, absent or infinite falls back to the window's
  // factor of 2.
  struct Case {
    double x, y, width, height;
    std::optional<double> scale;
    std::string placed;
  };
  // The window's own scale factor is 2.
  for (const auto& c : std::vector<Case>{
           {10.5, 20.25, 300, 200, 1.5, "16,30 450x300"},
           {-0.5, 0.5, 10, 10, 1, "-1,1 10x10"},
           {-2.5, 2.5, 10, 10, 1, "-3,3 10x10"},
           // The minimum of one logical pixel comes before the scale.
           {0, 0, 0, -3, 1.5, "0,0 2x2"},
           {1e12, -1e12, 1e12, 1, 1, "2147483647,-2147483648 2147483647x1"},
           {10, 10, 100, 50, 0, "20,20 200x100"},
           {10, 10, 100, 50, -1, "20,20 200x100"},
           {10, 10, 100, 50, std::nullopt, "20,20 200x100"},
           {10, 10, 100, 50, std::numeric_limits<double>::infinity(), "20,20 200x100"},
       }) {
    PaneShell panes(PaneMode::Owned);
    // A fresh shell for every case keeps the recorded calls down to this case's single placement.
    add_window(panes, "pane-a", {0, 0}, 10, 10)->scale = 2;
    SCOPED_TRACE(c.placed);
    ASSERT_TRUE(set_window_bounds(handle(panes, "pane-a"), c.x, c.y, c.width, c.height, c.scale));
    // Exactly one set_outer_rect call is expected, printed as "label x,y widthxheight" in physical
    // pixels.
    EXPECT_EQ(panes.calls_of({"set_outer_rect"}), std::vector<std::string>{"set_outer_rect pane-a " + c.placed});
  }
}

TEST(SetWindowBounds, FailuresAreThePlatformsTexts) {
  PaneShell panes(PaneMode::Owned);
  add_window(panes, "pane-a", {0, 0}, 10, 10);
  // With no scale given, the window's own scale factor is asked for, and that failure's text comes
  // back unchanged as the error.
  panes.backend().fail_next = "scale_factor";
  panes.backend().fail_text = "no scale";
  auto no_scale = set_window_bounds(handle(panes, "pane-a"), 0, 0, 1, 1, std::nullopt);
  ASSERT_FALSE(no_scale);
  EXPECT_EQ(no_scale.error(), "no scale");
  // This time the failure is injected at the placement itself, and its text is again the error as
  // given.
  panes.backend().fail_next = "set_outer_rect";
  panes.backend().fail_text = "not placed";
  auto not_placed = set_window_bounds(handle(panes, "pane-a"), 0, 0, 1, 1, 1.0);
  ASSERT_FALSE(not_placed);
  EXPECT_EQ(not_placed.error(), "not placed");
}

// The pane sits at 400,300. The host first reports 100,100 and then 150,90, a shift of +50,-10, so
// the pane goes to 450,290 with its size unchanged. Reporting the same position again is a zero
// shift and places nothing.
TEST(FollowHostMove, PaneWindowsKeepTheirOffsetAndSize) {
  PaneShell panes(PaneMode::Owned);
  add_window(panes, "pane-a", {400, 300}, 300, 200);
  follow_host_move(panes.app(), 100, 100);  // the first move only records where the host is
  EXPECT_TRUE(panes.calls_of({"set_outer_rect"}).empty());
  follow_host_move(panes.app(), 150, 90);
  EXPECT_EQ(panes.calls_of({"set_outer_rect"}), std::vector<std::string>{"set_outer_rect pane-a 450,290 300x200"});
  panes.backend().calls.clear();
  follow_host_move(panes.app(), 150, 90);
  EXPECT_TRUE(panes.calls_of({"set_outer_rect"}).empty());
  // The position reported last is what the relay state keeps for the next move.
  EXPECT_EQ(lock_relay_state(panes.relay())->host_position->x, 150);
}

// A stored position of 90,100 followed by a move to 100,100 is a shift of +10,0, so the pane goes
// from 400,300 to 410,300 even though this is the first follow_host_move call.
TEST(FollowHostMove, StartsFromThePositionACommandRecorded) {
  PaneShell panes(PaneMode::Owned);
  add_window(panes, "pane-a", {400, 300}, 300, 200);
  lock_relay_state(panes.relay())->host_position = PhysicalPosition{90, 100};
  follow_host_move(panes.app(), 100, 100);
  EXPECT_EQ(panes.calls_of({"set_outer_rect"}), std::vector<std::string>{"set_outer_rect pane-a 410,300 300x200"});
}

// Only labels beginning "pane-" count, so "pane" and "panel-x" stay put. The plain window
// "pane-plain" is skipped because it has no web view. Moving the host from 0,0 to -10,20 sends
// "pane-" to -10,20 with its zero size raised to 1x1, and "pane-b" from 5,5 to -5,25.
TEST(FollowHostMove, MovesOnlyPaneWindowsAndGivesAnEmptyWindowOnePixel) {
  PaneShell panes(PaneMode::Owned);
  add_window(panes, "pane", {0, 0}, 10, 10);
  add_window(panes, "panel-x", {0, 0}, 10, 10);
  add_window(panes, "pane-", {0, 0}, 0, 0);
  add_window(panes, "pane-b", {5, 5}, 20, 10);
  // A plain window with a pane label is no web-view window.
  platform::WindowOptions plain;
  plain.label = "pane-plain";
  (void)panes.backend().create_window(plain);
  follow_host_move(panes.app(), 0, 0);
  follow_host_move(panes.app(), -10, 20);
  EXPECT_EQ(panes.calls_of({"set_outer_rect"}),
            (std::vector<std::string>{"set_outer_rect pane- -10,20 1x1", "set_outer_rect pane-b -5,25 20x10"}));
  // The helper moves only the pane windows and never places the host window itself.
  EXPECT_EQ(panes.host_window()->position.x, 0);  // "main" stays where the move put it
}

// Each injected failure lands on pane-a, once while reading its rectangle and once while placing
// it. Each failure prints one line naming the window, and pane-b is still placed at 1,1 and then
// at 2,2.
TEST(FollowHostMove, AFailingWindowIsReportedAndTheOthersStillMove) {
  PaneShell panes(PaneMode::Owned);
  add_window(panes, "pane-a", {0, 0}, 10, 10);
  add_window(panes, "pane-b", {0, 0}, 10, 10);
  follow_host_move(panes.app(), 0, 0);
  panes.backend().fail_next = "outer_rect";
  ::testing::internal::CaptureStderr();
  follow_host_move(panes.app(), 1, 1);
  panes.backend().fail_next = "set_outer_rect";
  follow_host_move(panes.app(), 2, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[panes] failed to follow host move: pane-a\n[panes] failed to follow host move: pane-a\n");
  // The longer prefix picks out pane-b's placements, leaving out pane-a's failed attempt.
  EXPECT_EQ(panes.calls_of({"set_outer_rect pane-b"}),
            (std::vector<std::string>{"set_outer_rect pane-b 1,1 10x10", "set_outer_rect pane-b 2,2 10x10"}));
}

// The first move only records the host at INT32_MIN. The jump to INT32_MAX is a shift of 2^32-1,
// and adding it to 2147483000 clamps x at 2147483647 instead of wrapping.
TEST(FollowHostMove, JumpsAcrossTheWholeRangeSaturate) {
  PaneShell panes(PaneMode::Owned);
  add_window(panes, "pane-a", {2147483000, 0}, 10, 10);
  follow_host_move(panes.app(), std::numeric_limits<std::int32_t>::min(), 0);
  follow_host_move(panes.app(), std::numeric_limits<std::int32_t>::max(), 0);
  EXPECT_EQ(panes.calls_of({"set_outer_rect"}), std::vector<std::string>{"set_outer_rect pane-a 2147483647,0 10x10"});
}

// In the default mode both listeners are in window "main". The null layout payload reaches only
// the web view named by the label passed in, "main-host", and not pane-a.
TEST(EmitHostLayout, SendsNullToTheTargetLabelOnly) {
  PaneShell panes;
  panes.listen("main", "main-host", "pane-host-layout");
  testing::ensure_window(panes.shell, "main", "pane-a");
  panes.listen("main", "pane-a", "pane-host-layout");
  ASSERT_TRUE(emit_host_layout(panes.app(), "main-host"));
  EXPECT_EQ(panes.payloads("main", "main-host", "pane-host-layout"), std::vector<std::string>{"null"});
  EXPECT_TRUE(panes.payloads("main", "pane-a", "pane-host-layout").empty());
}

// On success the headless pane records "main" as its owner. When set_owner is made to fail, the
// helper returns a failure instead of a value.
TEST(SetWindowOwner, MakesTheHostTheOwner) {
  PaneShell panes(PaneMode::Owned);
  auto* pane = add_window(panes, "pane-a", {0, 0}, 10, 10);
  ASSERT_TRUE(set_window_owner(handle(panes, "pane-a"), handle(panes, "main")));
  EXPECT_EQ(pane->owner, "main");
  panes.backend().fail_next = "set_owner";
  EXPECT_FALSE(set_window_owner(handle(panes, "pane-a"), handle(panes, "main")));
}

}  // namespace
}  // namespace korvi
