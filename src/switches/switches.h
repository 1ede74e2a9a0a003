// The environment switches. Each read looks at the environment anew, so one operation that
// reads a switch once works wholly in one mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvi {

// "KORVI_NATIVE_CHILD_WEBVIEWS": on unless it reads "0", "no", "off" or "false".
bool native_child_webviews_enabled();
// "KORVI_PANE_LAYOUT_DEBUG": off unless it reads "1", "on", "yes" or "true".
bool layout_debug_enabled();
// "KORVI_PANE_RELAY_DEBUG": the same rule as the layout debug switch.
bool relay_debug_enabled();

// The same rules on a value already read: none for unset or not valid Unicode.
bool native_child_webviews_from(std::optional<std::string_view> value);
bool debug_switch_from(std::optional<std::string_view> value);

// The variable's text when it is set and valid Unicode.
std::optional<std::string> env_text(const char* name);

}  // namespace korvi
