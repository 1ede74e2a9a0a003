// What the shell trusts as its local server: the origin and port of the server that answered,
// and the process tree that must hold that port. The boot records it once the server answers;
// it is forgotten when that server ends, and as soon as a check finds the port's listener is
// not the server's (a server may close its listener well before it ends, and then any program
// can bind the port). The navigation hooks of the host web view and of the panes, the access
// check and the credential pull all read it here.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/process.h"
#include "server_supervisor/server_supervisor.h"

namespace korvi {

struct OriginCell {
  std::mutex mutex;
  // The server's origin, "http://127.0.0.1:<port>".
  std::optional<std::string> value;
  std::optional<std::uint16_t> port;
  // The root of the process tree that must hold the port.
  platform::os::ProcessId pid = 0;
  // The ended flag of the server recorded here.
  ServerEnded server;
};

// A copy of what the cell holds for one server.
struct TrustedServer {
  std::string origin;
  std::uint16_t port = 0;
  platform::os::ProcessId pid = 0;
  ServerEnded server;
};

// Records a started server with its origin text, unless that server has ended already.
void record_server_origin(OriginCell& cell, std::optional<std::string> origin, const StartedServer& server);

// Forgets what the cell holds when it is that server's.
void forget_server_origin(OriginCell& cell, const ServerEnded& server);

// What the cell holds now, without any check.
[[nodiscard]] std::optional<TrustedServer> recorded_server(OriginCell& cell);
[[nodiscard]] std::optional<std::string> recorded_origin(OriginCell& cell);
[[nodiscard]] std::optional<std::uint16_t> recorded_port(OriginCell& cell);

// Whether the listener on the server's port is still the server's own (or a descendant's).
// When it is not, the server is forgotten here as if it had ended, so that nothing trusts
// whoever holds the port now. Reads the system's socket tables: not for every command call.
[[nodiscard]] bool confirm_server_listener(OriginCell& cell, const TrustedServer& server);

// Whether `port` is the recorded server's and the server still holds it (as above).
[[nodiscard]] bool confirm_server_port(OriginCell& cell, std::uint16_t port);

// Whether the address is on that origin (an opaque origin is on none).
[[nodiscard]] bool is_on_origin(std::string_view url, std::string_view origin);

// How a main-frame load of `url` stands with the recorded server.
enum class ServerLoad {
  Other,    // not on the server's origin (or no server is recorded)
  Trusted,  // on the server's origin, and the server still holds its port
  Refused,  // on the server's origin, but the port is no longer the server's
};
[[nodiscard]] ServerLoad judge_server_load(OriginCell& cell, std::string_view url);

}  // namespace korvi
