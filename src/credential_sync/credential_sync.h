// The pull of the web application's current credential from the local server into the
// credential store: one plain HTTP/1.1 exchange over a loopback connection of its own
// ("GET /api/desktop/credential" with the shell token as bearer token), then a store of the
// reported credential or a clear when there is none. Blocking from start to end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace korvi {

// The answer of every credential command while no server runs that holds its port.
inline constexpr std::string_view kServerNotReady = "server 尚未就绪";

// Asks the server on 127.0.0.1:port for its credential: the trimmed, non-empty text it
// reports, or none. Each failure is one text, and none of them touches the store.
[[nodiscard]] Result<std::optional<std::string>> pull_credential(std::uint16_t port, std::string_view token);

// Body of the page command `sync_credential`, given the port recorded for the running
// server (none before a successful start) and the shell token. Reply: true when a
// credential was stored, false when the stored one was cleared.
[[nodiscard]] Result<platform::Json> sync_credential(std::optional<std::uint16_t> port, std::string_view token);

}  // namespace korvi
