/*
 * Reads each switch from the environment anew on every call and applies one of two rules. The
 * child web view switch stays on unless a listed false word turns it off, and each debug switch
 * stays off unless a listed true word turns it on.
 */
#include "switches/switches.h"

#include <string>

#include "platform/os/env.h"
#include "platform/os/text.h"

namespace korvi {

std::optional<std::string> env_text(const char* name) {
  auto value = platform::os::read_env(name);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool native_child_webviews_from(std::optional<std::string_view> value) {
  if (!value) return true;
  auto text = platform::os::trim_whitespace(*value);
  // Matching is exact after trimming, so "OFF" or "No" leave the switch on.
  return !(text == "0" || text == "no" || text == "off" || text == "false");
}

bool debug_switch_from(std::optional<std::string_view> value) {
  if (!value) return false;
  auto text = platform::os::trim_whitespace(*value);
  // Likewise "TRUE" or "2" leave a debug switch off.
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

bool native_child_webviews_enabled() {
  auto value = env_text("KORVI_NATIVE_CHILD_WEBVIEWS");
  // A variable that env_text does not give maps to the default, which is on here.
  return native_child_webviews_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

namespace {

bool debug_switch_named(const char* name) {
  auto value = env_text(name);
  return debug_switch_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace

bool layout_debug_enabled() { return debug_switch_named("KORVI_PANE_LAYOUT_DEBUG"); }

bool relay_debug_enabled() { return debug_switch_named("KORVI_PANE_RELAY_DEBUG"); }

}  // namespace korvi
