/*
 * Tests the number formats in layout_text and the lines apply writes to stderr when
 * KORVI_PANE_LAYOUT_DEBUG is switched on.
 */
#include <gtest/gtest.h>

#include "layout_fixture.h"
#include "native_layout/debug_text.h"

namespace korvi {
namespace {

using testing::LayoutFixture;

// one_decimal always rounds to one decimal, so 0.34 * 1200 prints as 408.0 and 791.99 as 792.0.
// debug_number prints the shortest round-tripping digits, adds ".0" to whole numbers and uses an
// exponent from 1e16 and for very small values. plain_number drops the ".0" and never uses an
// exponent, and -0.0 keeps its sign in all three forms.
TEST(LayoutText, NumbersInTheirThreeForms) {
  struct Case {
    double value;
    const char* one_decimal;
    const char* debug;
    const char* plain;
  } cases[] = {
      {0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {56, "56.0", "56.0", "56"},
      {280, "280.0", "280.0", "280"},
      {12.5, "12.5", "12.5", "12.5"},
      {0.34, "0.3", "0.34", "0.34"},
      {0.34 * 1200, "408.0", "408.00000000000006", "408.00000000000006"},
      {791.99, "792.0", "791.99", "791.99"},
      {-1, "-1.0", "-1.0", "-1"},
      {1e15, "1000000000000000.0", "1000000000000000.0", "1000000000000000"},
      {1e16, "10000000000000000.0", "1e16", "10000000000000000"},
      {1.5e-7, "0.0", "1.5e-7", "0.00000015"},
      {0.0001, "0.0", "0.0001", "0.0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(layout_text::one_decimal(c.value), c.one_decimal);
    EXPECT_EQ(layout_text::debug_number(c.value), c.debug);
    EXPECT_EQ(layout_text::plain_number(c.value), c.plain);
  }
  // debug_optional prints a value with the debug form wrapped in Some(...), and an empty optional
  // as None.
  EXPECT_EQ(layout_text::debug_optional(56), "Some(56.0)");
  EXPECT_EQ(layout_text::debug_optional(std::nullopt), "None");
  EXPECT_EQ(layout_text::debug_number(std::numeric_limits<double>::infinity()), "inf");
}

// Captures everything written to stderr during one apply that is expected to succeed.
std::string apply_and_capture(LayoutFixture& layout) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(layout.apply());
  return ::testing::internal::GetCapturedStderr();
}

// At scale 2 a 2400 by 1600 window is 1200 by 800 logical. The slot line comes first, then one
// line for each web view of the window in list order. That includes pane-b, which has no entry.
TEST(LayoutDebugLines, SlotLineThenOneLinePerWebViewInListOrder) {
  LayoutFixture layout;
  // Surrounding spaces are trimmed before the value is checked.
  layout.env.set("KORVI_PANE_LAYOUT_DEBUG", " 1 ");
  layout.main->scale = 2;
  layout.main->physical_size = platform::PhysicalSize{2400, 1600};
  upsert_pane(*layout.manager, "pane-a", PaneVisibility::Visible);
  layout.report_top(56);
  layout.backend().fail_next = "bounds";  // the host's set_bounds comes first, then the reads
  // The host's bounds read fails and prints None. The panes report the bounds their web views were
  // created with, not the slot they were just given.
  EXPECT_EQ(apply_and_capture(layout),
            "[panes] 落位 slot=(792.0,56.0,408.0x744.0) 窗口=1200.0x800.0 top_height=Some(56.0) mode=Workspace\n"
            "[panes] 句柄 label=main-host bounds=None\n"
            "[panes] 句柄 label=pane-a bounds=Some((5.0, 5.0, 10.0, 10.0))\n"
            "[panes] 句柄 label=pane-b bounds=Some((5.0, 5.0, 10.0, 10.0))\n");
  // Nothing moved: no lines.
  EXPECT_EQ(apply_and_capture(layout), "");
}

// With no slot the line shows the window size before it is raised to one pixel, here 0.0x0.0,
// while the host's bounds line shows the 1 by 1 rect it was given.
TEST(LayoutDebugLines, NoSlotLineGivesTheSizeBeforeItsFloor) {
  LayoutFixture layout(std::vector<std::string>{});
  layout.env.set("KORVI_PANE_LAYOUT_DEBUG", "true");
  layout.main->physical_size = platform::PhysicalSize{0, 0};
  set_layout_mode(*layout.manager, LayoutMode::HostFullscreen);
  EXPECT_EQ(apply_and_capture(layout),
            "[panes] 无内容槽（几何未知或全屏）窗口=0.0x0.0 top_height=None mode=HostFullscreen\n"
            "[panes] 句柄 label=main-host bounds=Some((0.0, 0.0, 1.0, 1.0))\n");
}

// Only an exact switch word turns the lines on, with case kept, so "TRUE", "0", empty text and
// other words write nothing.
TEST(LayoutDebugLines, SwitchOffOrOtherWordsWriteNothing) {
  for (const char* value : {"", "TRUE", "0", "yes please"}) {
    SCOPED_TRACE(value);
    LayoutFixture layout;
    layout.env.set("KORVI_PANE_LAYOUT_DEBUG", value);
    layout.report_top(56);
    EXPECT_EQ(apply_and_capture(layout), "");
  }
}

}  // namespace
}  // namespace korvi
