// What the shell trusts as its local server: the origin and port of the server that answered,
// and the process tree that must hold that port. The boot records it once the server answers;
// it is forgotten when that server ends, and as soon as a check finds the port's listener is
// not the server's, or finds that the port was free at some moment since the last check (a
// server may close its listener well before it ends, or close it and listen again, and
// meanwhile any program can bind the port and answer what the server's pages ask for). The
// navigation hooks of the host web view and of the panes, the access check, the credential
// commands and the downloads all read it here.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/listeners.h"
#include "platform/os/process.h"
#include "platform/os/tcp.h"
#include "server_supervisor/server_supervisor.h"

namespace korvi {

// Why a server that the user was shown is no longer trusted.
enum class ServerLossCause {
  Ended,     // its process ended by itself, or was killed by someone else
  PortLost,  // the listener on its port is not its own any more
};
struct ServerLoss {
  ServerLossCause cause = ServerLossCause::Ended;
  std::uint16_t port = 0;
  // Which server was lost, since the report comes later, when a newer one may be shown.
  std::string origin;
  ServerEnded server;
};

struct OriginCell {
  std::mutex mutex;
  // The server's origin, "http://127.0.0.1:<port>".
  std::optional<std::string> value;
  std::optional<std::uint16_t> port;
  // The root of the process tree that must hold the port.
  platform::os::ProcessId pid = 0;
  // The ended flag of the server recorded here.
  ServerEnded server;
  // The server's own listening sockets seen so far: a check looks up in the process tree only
  // a listener it has not seen, so that it stays cheap however many sockets are open. At most
  // kMaxRemembered; one beyond is searched for at every check.
  std::set<platform::os::ListenerId> listeners;
  // A check has found a listener of the server's own that a connection to 127.0.0.1 reaches.
  // From then on every check must still find one of those it remembered: while one stays, no
  // other program can have bound that address (a socket's cookie is never reused).
  bool anchored = false;
  // Listeners that can take connections meant for the server, found not to be its own, oldest
  // first, so that a stranger beside the server costs no search of the tree at every check. At
  // most kMaxRemembered; the oldest gives way.
  std::vector<platform::os::ListenerId> strangers;
  static constexpr std::size_t kMaxRemembered = 64;
  // The boot has handed the server's page to the host web view: from then on losing the server
  // is the user's to hear of, not the boot's to report.
  bool shown = false;
  // Told, on the thread that found it and without the lock, when a shown server is forgotten
  // for any reason but our own stop. Set once, before the first boot.
  std::function<void(const ServerLoss&)> on_loss;
};

// A copy of what the cell holds for one server.
struct TrustedServer {
  std::string origin;
  std::uint16_t port = 0;
  platform::os::ProcessId pid = 0;
  ServerEnded server;
};

// Records a started server with its origin text, unless that server has ended already (then
// only what that same server recorded is cleared, never a newer server's record), and looks
// up the listeners its tree holds, so that later checks find them known.
void record_server_origin(OriginCell& cell, std::optional<std::string> origin, const StartedServer& server);

// Why a server is forgotten.
enum class ForgetCause {
  Stopped,   // we stopped it: nobody is told
  Ended,     // it ended otherwise
  PortLost,  // its port's listener is not its own
};

// Forgets what the cell holds when it is that server's; a shown server's loss is told to the
// cell's `on_loss` unless we stopped it.
void forget_server_origin(OriginCell& cell, const ServerEnded& server, ForgetCause cause = ForgetCause::Ended);

// Marks the recorded server as shown to the user. False when the cell no longer holds that
// server (it was lost before its page was handed over).
[[nodiscard]] bool mark_server_shown(OriginCell& cell, const ServerEnded& server);

// What the cell holds now, without any check.
[[nodiscard]] std::optional<TrustedServer> recorded_server(OriginCell& cell);
[[nodiscard]] std::optional<std::string> recorded_origin(OriginCell& cell);
[[nodiscard]] std::optional<std::uint16_t> recorded_port(OriginCell& cell);

// Whether every listener that a connection to 127.0.0.1 on the server's port can reach is the
// server's own (or a descendant's), and the port has been the server's without a break: one of
// the listeners there that earlier checks found its own still listens. When it is not, the
// server is forgotten here as a lost port (as ended, where its process has ended or is ending),
// so that nothing trusts whoever holds the port now or what its pages loaded while the port
// was free. Asks the system only for the listeners on that port; the process tree is searched
// only for a listener not seen before. Where the system gives no identity of a socket, every
// listener is searched for at each check and a break between two checks goes unseen.
[[nodiscard]] bool confirm_server_listener(OriginCell& cell, const TrustedServer& server);

// Whether `port` is the recorded server's and the server still holds it (as above).
[[nodiscard]] bool confirm_server_port(OriginCell& cell, std::uint16_t port);

// The port on which the loopback grants hold for a page at `page_url`: the recorded server's.
// A page at localhost on that port may have come over [::1] as well as over 127.0.0.1, so
// there the port counts only while every listener that can take a connection to either address
// is the server's; a stranger on [::1] alone leaves the server trusted for its own origin.
[[nodiscard]] std::optional<std::uint16_t> grant_port(OriginCell& cell, std::string_view page_url);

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
