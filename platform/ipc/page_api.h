// The page side of the command channel: the scripts put into every page, and the reading of
// the messages they send.
#pragma once

#include <string>
#include <string_view>

#include "platform/ipc/command.h"

namespace korvi::platform::ipc {

// Name of the script-message handler that carries calls from a page.
inline constexpr std::string_view kChannelName = "korvi";
// Replaced in the page scripts by the web view's own channel key.
inline constexpr std::string_view kKeyPlaceholder = "__KORVI_CHANNEL_KEY__";

// `window.__KORVI__`: invoke(command, args) -> Promise of the JSON result (rejected with the
// one error string); listen(event, handler) -> Promise of an unlisten function; handlers get
// { event, payload }.
std::string page_api_script();
// Routes alert and confirm to the folder-dialog plugin's commands.
std::string dialog_plugin_script();
// Hands _blank and modifier-clicked web, mail and phone links to the opener plugin's command.
std::string opener_plugin_script();

struct PageMessage {
  std::string command;
  Payload payload;
};

// Reads one message of the page API. A message whose key is not `expected_key` comes from a
// frame or web view that may not speak for this page, and is refused.
[[nodiscard]] Result<PageMessage> parse_page_message(std::string_view text, std::string_view expected_key);

// A reply as the page API expects it: {"ok": value} or {"error": text}.
std::string encode_reply(const Result<Json>& answer);

// A fresh random channel key (hex).
std::string new_channel_key();

}  // namespace korvi::platform::ipc
