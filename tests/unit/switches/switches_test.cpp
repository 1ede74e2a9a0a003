#include <gtest/gtest.h>

#include "env_guard.h"
#include "switches/switches.h"

namespace korvi {
namespace {

struct SwitchCase {
  std::optional<std::string> value;
  bool native;
  bool debug;
};

TEST(Switches, ReadTrimmedAndCaseSensitive) {
  const SwitchCase cases[] = {
      {std::nullopt, true, false},
      {"", true, false},
      {"0", false, false},
      {"no", false, false},
      {" off ", false, false},
      {"\tfalse\n", false, false},
      {"OFF", true, false},
      {"False", true, false},
      {"1", true, true},
      {"  1  ", true, true},
      {"on", true, true},
      {"yes", true, true},
      {"true", true, true},
      {"TRUE", true, false},
      {"2", true, false},
      {"\u00a0yes\u3000", true, true},  // Unicode white space is trimmed too
      {"o ff", true, false},
  };
  EnvGuard env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    env.set("KORVI_NATIVE_CHILD_WEBVIEWS", c.value);
    env.set("KORVI_PANE_LAYOUT_DEBUG", c.value);
    EXPECT_EQ(native_child_webviews_enabled(), c.native);
    EXPECT_EQ(layout_debug_enabled(), c.debug);
  }
}

TEST(Switches, ValueThatIsNotUnicodeGivesTheDefault) {
  EnvGuard env;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::string("of\xff"));
  env.set("KORVI_PANE_LAYOUT_DEBUG", std::string("1\xff"));
  EXPECT_TRUE(native_child_webviews_enabled());
  EXPECT_FALSE(layout_debug_enabled());
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::string("\xc0\xafoff"));
  EXPECT_TRUE(native_child_webviews_enabled());
}

TEST(Switches, ReadAnewAtEveryCall) {
  EnvGuard env;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", "off");
  EXPECT_FALSE(native_child_webviews_enabled());
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
  EXPECT_TRUE(native_child_webviews_enabled());
}

}  // namespace
}  // namespace korvi
