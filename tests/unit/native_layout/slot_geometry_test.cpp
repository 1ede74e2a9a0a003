/*
 * Checks compute_content_slot case by case: each case gives a layout mode, the metrics and a
 * window size, with the expected content slot or none. Every case also checks that the window size
 * is clamped to at least one pixel and that the host rectangle covers the whole clamped window. A
 * grid of extreme metrics then checks that the slot stays finite, at least one pixel in size and
 * inside the window. A size that is not a number counts as one pixel.
 */
#include <gtest/gtest.h>

#include "native_layout/slot_geometry.h"

namespace korvi {
namespace {

struct SlotCase {
  const char* name;
  LayoutMode mode;
  LayoutMetrics metrics;
  double width;
  double height;
  std::optional<PaneRect> slot;
};

// Metrics with only the top band set; every other field keeps its default.
LayoutMetrics top(double height) {
  LayoutMetrics metrics;
  metrics.top_height = height;
  return metrics;
}

// Applies the lambda to a copy and returns the copy, so each case builds its metrics in one
// expression.
template <class F>
LayoutMetrics with(LayoutMetrics metrics, F change) {
  change(metrics);
  return metrics;
}

constexpr auto W = LayoutMode::Workspace;

TEST(ContentSlot, EachClampHoldsTheSlotInsideTheWindow) {
  // 408 for the 1200-wide window, so the default slot is x = 1200 − 408 = 792, with height 800 −
  // 56 = 744.
  const double ratio_width = 0.34 * 1200;
  // Some expected numbers, traced: a half ratio in 1200 gives x = 600 and width 600; a 100 bottom
  // inset leaves 800 − 56 − 100 = 644; a left edge of 5000 stops at x = 1199 with one pixel left;
  // a 900 top band sits at y = 800 with height 1. Both given-width cases rest on the same 280: the
  // edge at 1200 − 280 = 920 for the narrow width, and 280 left free on the left for the wide one.
  const std::vector<SlotCase> cases = {
      {"default ratio against the right edge", W, top(56), 1200, 800, PaneRect{1200 - ratio_width, 56, ratio_width, 744}},
      {"min width raises the ratio width", W, with(top(56), [](auto& m) { m.min_width = 500; }), 1200, 800,
       PaneRect{700, 56, 500, 744}},
      {"given pane width: edge from the clamped width, slot keeps the given width", W,
       with(top(56), [](auto& m) { m.pane_width = 100; }), 1200, 800, PaneRect{920, 56, 100, 744}},
      {"given pane width wider than min leaves room for min", W,
       with(top(56), [](auto& m) { m.pane_width = 1100; }), 1200, 800, PaneRect{280, 56, 920, 744}},
      {"fixed left edge keeps the ratio width though more would fit", W,
       with(top(56), [](auto& m) { m.left_width = 300; }), 1200, 800, PaneRect{300, 56, ratio_width, 744}},
      {"left edge past the window stays on its last pixel", W, with(top(56), [](auto& m) { m.left_width = 5000; }),
       1200, 800, PaneRect{1199, 56, 1, 744}},
      {"negative left edge is the window's edge", W, with(top(56), [](auto& m) { m.left_width = -40; }), 1200, 800,
       PaneRect{0, 56, ratio_width, 744}},
      {"top band below the window", W, top(900), 1200, 800, PaneRect{1200 - ratio_width, 800, ratio_width, 1}},
      {"negative top band is the top", W, top(-5), 1200, 800, PaneRect{1200 - ratio_width, 0, ratio_width, 800}},
      {"bottom inset", W, with(top(56), [](auto& m) { m.bottom_height = 100; }), 1200, 800,
       PaneRect{1200 - ratio_width, 56, ratio_width, 644}},
      {"bottom inset larger than the room", W, with(top(56), [](auto& m) { m.bottom_height = 5000; }), 1200, 800,
       PaneRect{1200 - ratio_width, 56, ratio_width, 1}},
      {"null ratio counts as the default ratio", W, with(top(56), [](auto& m) { m.pane_ratio.reset(); }), 1200, 800,
       PaneRect{1200 - ratio_width, 56, ratio_width, 744}},
      {"ratio of a half", W, with(top(0), [](auto& m) { m.pane_ratio = 0.5; }), 1200, 800,
       PaneRect{600, 0, 600, 800}},
      {"negative pane width becomes one pixel", W, with(top(56), [](auto& m) { m.pane_width = -50; }), 1200, 800,
       PaneRect{920, 56, 1, 744}},
      {"min width below one counts as one", W,
       with(top(0), [](auto& m) {
         // With a zero ratio and a min width below one, the slot is one pixel wide against the
         // right edge: x = 100 − 1 = 99.
         m.min_width = -10;
         m.pane_ratio = 0;
       }),
       100, 100, PaneRect{99, 0, 1, 100}},
      {"min width wider than the window", W, top(0), 200, 100, PaneRect{199, 0, 1, 100}},
      {"minimised window counts as one by its height", W, top(0), 0, 800, PaneRect{0, 0, 1, 800}},
      {"negative size counts as one by one", W, top(0), -20, -20, PaneRect{0, 0, 1, 1}},
      {"no top band yet: no slot", W, LayoutMetrics{}, 1200, 800, std::nullopt},
      {"host alone: no slot", LayoutMode::HostFullscreen, top(56), 1200, 800, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto geometry = compute_content_slot(c.mode, c.metrics, c.width, c.height);
    // The expected window size, clamped as the code under test must clamp it: 0 and −20 both
    // become 1.
    const double w = std::max(c.width, 1.0), h = std::max(c.height, 1.0);
    EXPECT_EQ(geometry.window_width, w);
    EXPECT_EQ(geometry.window_height, h);
    EXPECT_EQ(geometry.host_rect, (PaneRect{0, 0, w, h}));
    // ASSERT returns from the whole test on a mismatch, so the dereferences below never touch an
    // empty optional, but later cases then don't run.
    ASSERT_EQ(geometry.content_slot.has_value(), c.slot.has_value());
    if (!c.slot) continue;
    // 0.34 × 1200 is not exact in binary, so slot values are compared within a few units in the
    // last place rather than exactly.
    EXPECT_DOUBLE_EQ(geometry.content_slot->x, c.slot->x);
    EXPECT_DOUBLE_EQ(geometry.content_slot->y, c.slot->y);
    EXPECT_DOUBLE_EQ(geometry.content_slot->width, c.slot->width);
    EXPECT_DOUBLE_EQ(geometry.content_slot->height, c.slot->height);
  }
}

// Nine values in both loops give 81 metric sets, each tried with four window sizes, so every field
// meets every value, ±1e308 and −0.0 included.
TEST(ContentSlot, ExtremeMetricsStillGiveAFiniteRectOfAtLeastOnePixel) {
  const double huge = 1e308;
  const std::vector<double> values = {-huge, -1, -0.0, 0, 0.4, 1, 56, 5000, huge};
  for (double a : values) {
    for (double b : values) {
      LayoutMetrics metrics;
      metrics.top_height = b;
      metrics.left_width = a;
      metrics.pane_width = b;
      metrics.pane_ratio = a;
      metrics.bottom_height = a;
      metrics.min_width = b;
      for (double size : {0.0, 1.0, 333.3, huge}) {
        auto slot = compute_content_slot(W, metrics, size, size).content_slot;
        ASSERT_TRUE(slot);
        for (double v : {slot->x, slot->y, slot->width, slot->height}) ASSERT_TRUE(std::isfinite(v));
        EXPECT_GE(slot->width, 1);
        EXPECT_GE(slot->height, 1);
        // At most width − 1 keeps the slot's first pixel inside the clamped window.
        EXPECT_LE(slot->x, std::max(size, 1.0) - 1);
      }
    }
  }
}

// std::max(NaN, 1.0) returns NaN, so the first test's clamp formula can't express this case; the
// 1×1 rectangles are written out instead.
TEST(ContentSlot, SizeThatIsNotANumberCountsAsOnePixel) {
  auto geometry = compute_content_slot(W, top(0), std::nan(""), std::nan(""));
  EXPECT_EQ(geometry.host_rect, (PaneRect{0, 0, 1, 1}));
  EXPECT_EQ(geometry.content_slot, (PaneRect{0, 0, 1, 1}));
}

}  // namespace
}  // namespace korvi
