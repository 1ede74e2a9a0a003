#include "server_supervisor/server_trust.h"

#include <algorithm>
#include <vector>

#include "platform/url/url.h"

namespace korvi {
namespace {

namespace os = platform::os;

// Empties the cell; the caller holds its lock.
void clear(OriginCell& cell) {
  cell.value.reset();
  cell.port.reset();
  cell.pid = 0;
  cell.server.reset();
  cell.listeners.clear();
  cell.shown = false;
}

// Whether every listener among `listed` that a connection to `target` can reach is the
// server's; with `need_one`, also that there is one. A listener not seen before is looked up
// in the server's process tree and, when it is the server's, remembered.
bool held_by_server(OriginCell& cell, const TrustedServer& server, const std::vector<os::ListeningSocket>& listed,
                    const os::SocketAddress& target, bool need_one) {
  std::vector<os::ListeningSocket> unseen;
  bool any = false;
  {
    std::lock_guard lock(cell.mutex);
    if (cell.server != server.server) return false;
    for (const auto& listener : listed) {
      if (!os::can_reach(listener, target)) continue;
      any = true;
      if (!listener.id.known() || !cell.listeners.contains(listener.id)) unseen.push_back(listener);
    }
  }
  if (!any) return !need_one;
  if (unseen.empty()) return true;
  const auto owned = os::owned_by_tree(unseen, server.pid);
  if (!owned || !std::all_of(owned->begin(), owned->end(), [](bool ours) { return ours; })) return false;
  std::lock_guard lock(cell.mutex);
  if (cell.server != server.server) return false;
  for (const auto& listener : unseen) {
    if (listener.id.known()) cell.listeners.insert(listener.id);
  }
  return true;
}

std::optional<os::SocketAddress> loopback(std::string_view host, std::uint16_t port) {
  auto address = os::resolve_first(host, port);
  if (!address) return std::nullopt;
  return *address;
}

// The listeners on the server's port, and whether those that 127.0.0.1 reaches are all its
// own; the server is forgotten when they are not.
bool confirm_ipv4(OriginCell& cell, const TrustedServer& server, std::vector<os::ListeningSocket>& listed) {
  auto listeners = os::listeners_on_port(server.port);
  const auto ipv4 = loopback("127.0.0.1", server.port);
  if (listeners && ipv4) {
    listed = std::move(*listeners);
    if (held_by_server(cell, server, listed, *ipv4, /*need_one=*/true)) return true;
  }
  forget_server_origin(cell, server.server, ForgetCause::PortLost);
  return false;
}

}  // namespace

void record_server_origin(OriginCell& cell, std::optional<std::string> origin, const StartedServer& server) {
  {
    std::lock_guard lock(cell.mutex);
    // Checked under the lock: a server that ends after this is forgotten by its waiter. A late
    // record of a server that has ended clears only its own record, never a newer server's.
    const bool ended = server.ended && server.ended->load();
    if (ended || !origin) {
      if (cell.server == server.ended) clear(cell);
      return;
    }
    clear(cell);
    cell.value = std::move(origin);
    cell.port = server.port;
    cell.pid = server.pid;
    cell.server = server.ended;
  }
  // The first check searches the tree; done here, on the boot's thread, the checks of the
  // loads that follow on the main thread find the server's listeners known.
  if (auto recorded = recorded_server(cell)) (void)confirm_server_listener(cell, *recorded);
}

void forget_server_origin(OriginCell& cell, const ServerEnded& server, ForgetCause cause) {
  std::function<void(const ServerLoss&)> tell;
  ServerLoss loss;
  {
    std::lock_guard lock(cell.mutex);
    if (!server || cell.server != server) return;
    if (cell.shown && cause != ForgetCause::Stopped) {
      tell = cell.on_loss;
      loss.cause = cause == ForgetCause::PortLost ? ServerLossCause::PortLost : ServerLossCause::Ended;
      loss.port = cell.port.value_or(0);
    }
    clear(cell);
  }
  if (tell) tell(loss);
}

bool mark_server_shown(OriginCell& cell, const ServerEnded& server) {
  std::lock_guard lock(cell.mutex);
  if (!server || cell.server != server) return false;
  cell.shown = true;
  return true;
}

std::optional<TrustedServer> recorded_server(OriginCell& cell) {
  std::lock_guard lock(cell.mutex);
  if (!cell.value || !cell.port) return std::nullopt;
  return TrustedServer{*cell.value, *cell.port, cell.pid, cell.server};
}

std::optional<std::string> recorded_origin(OriginCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

std::optional<std::uint16_t> recorded_port(OriginCell& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.value ? cell.port : std::nullopt;
}

bool confirm_server_listener(OriginCell& cell, const TrustedServer& server) {
  std::vector<os::ListeningSocket> listed;
  return confirm_ipv4(cell, server, listed);
}

bool confirm_server_port(OriginCell& cell, std::uint16_t port) {
  const auto server = recorded_server(cell);
  return server && server->port == port && confirm_server_listener(cell, *server);
}

std::optional<std::uint16_t> grant_port(OriginCell& cell, std::string_view page_url) {
  const auto server = recorded_server(cell);
  if (!server) return std::nullopt;
  const auto page = platform::url::parse(page_url);
  if (!page || page->scheme() != "http" || !page->host_record() || page->host_record()->serialize() != "localhost" ||
      page->port_number().value_or(80) != server->port) {
    return server->port;
  }
  std::vector<os::ListeningSocket> listed;
  if (!confirm_ipv4(cell, *server, listed)) return std::nullopt;
  // Where the system has no IPv6 address to give, no connection goes over [::1] either.
  const auto ipv6 = loopback("::1", server->port);
  if (ipv6 && !held_by_server(cell, *server, listed, *ipv6, /*need_one=*/false)) return std::nullopt;
  return server->port;
}

bool is_on_origin(std::string_view url, std::string_view origin) {
  const auto parsed = platform::url::parse(url);
  if (!parsed) return false;
  const auto own = parsed->origin();
  return !own.opaque && own.serialize() == origin;
}

ServerLoad judge_server_load(OriginCell& cell, std::string_view url) {
  const auto server = recorded_server(cell);
  if (!server) return ServerLoad::Other;
  if (!is_on_origin(url, server->origin)) return ServerLoad::Other;
  return confirm_server_listener(cell, *server) ? ServerLoad::Trusted : ServerLoad::Refused;
}

}  // namespace korvi
