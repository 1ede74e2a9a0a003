// Names the platform fixes once for the application's own pages and its command channel.
#pragma once

#include <array>
#include <string_view>

namespace korvi::platform {

// The custom scheme under which the embedded start page is served.
inline constexpr std::string_view kCustomScheme = "korvi";
// The host of that scheme; together: the application's own origin.
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "korvi://localhost";
// The http origin of the command channel, named in the pages' content security policy.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The platform's own page commands. Host pages are granted all of them, pane pages only
// the two listener commands.
inline constexpr std::array<std::string_view, 10> kPlatformCommands = {
    "platform:event.listen",       "platform:event.unlisten",
    "platform:event.emit",         "platform:event.emit_to",
    "platform:window.title",       "platform:window.set_title",
    "platform:window.inner_size",  "platform:window.outer_position",
    "platform:window.scale_factor", "platform:webview.bounds",
};

}  // namespace korvi::platform
