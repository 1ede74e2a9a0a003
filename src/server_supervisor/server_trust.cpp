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
  cell.anchored = false;
  cell.strangers.clear();
  cell.shown = false;
}

bool is_stranger(const OriginCell& cell, const os::ListenerId& id) {
  return std::find(cell.strangers.begin(), cell.strangers.end(), id) != cell.strangers.end();
}

// Remembers what a search of the tree found for a listener; the caller holds the lock.
void remember(OriginCell& cell, const os::ListenerId& id, bool ours) {
  if (!id.known()) return;
  if (ours) {
    if (cell.listeners.size() < OriginCell::kMaxRemembered) cell.listeners.insert(id);
    return;
  }
  if (is_stranger(cell, id)) return;
  if (cell.strangers.size() == OriginCell::kMaxRemembered) cell.strangers.erase(cell.strangers.begin());
  cell.strangers.push_back(id);
}

// How a check treats the address it is made for.
enum class Watch {
  // The server's own address: it must be held, and held without a break since the last check.
  Unbroken,
  // Another address the server's pages may have come over: whatever listens there must be the
  // server's, but nothing need listen.
  IfHeld,
};

// Whether every listener among `listed` that a connection to `target` can reach is the
// server's, and as `watch` asks. A listener not seen before is looked up in the server's
// process tree (without the lock) and what was found is remembered.
bool held_by_server(OriginCell& cell, const TrustedServer& server, const std::vector<os::ListeningSocket>& listed,
                    const os::SocketAddress& target, Watch watch) {
  std::vector<os::ListeningSocket> unseen;
  bool any = false;
  bool anchor = false;
  {
    std::lock_guard lock(cell.mutex);
    if (cell.server != server.server) return false;
    for (const auto& listener : listed) {
      if (!os::can_reach(listener, target)) continue;
      any = true;
      if (listener.id.known() && cell.listeners.contains(listener.id)) {
        anchor = true;
        continue;
      }
      if (listener.id.known() && is_stranger(cell, listener.id)) return false;
      unseen.push_back(listener);
    }
    if (watch == Watch::Unbroken) {
      if (!any) return false;
      // None of the listeners it held when last seen is there any more: the address was free
      // at some moment since, whatever holds it now.
      if (cell.anchored && !anchor) return false;
    }
    if (unseen.empty()) return true;
  }
  const auto owned = os::owned_by_tree(unseen, server.pid);
  if (!owned) return false;
  std::lock_guard lock(cell.mutex);
  if (cell.server != server.server) return false;
  bool all = true;
  for (std::size_t i = 0; i < unseen.size(); ++i) {
    const bool ours = (*owned)[i];
    remember(cell, unseen[i].id, ours);
    all = all && ours;
    anchor = anchor || (ours && cell.listeners.contains(unseen[i].id));
  }
  if (all && anchor && watch == Watch::Unbroken) cell.anchored = true;
  return all;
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
    if (held_by_server(cell, server, listed, *ipv4, Watch::Unbroken)) return true;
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
      // A process that is dying has closed its sockets before anyone saw it end: its port was
      // found empty, but what the user should hear is that it ended.
      const bool ended = cause == ForgetCause::Ended || server->load() || os::process_ending(cell.pid);
      loss.cause = ended ? ServerLossCause::Ended : ServerLossCause::PortLost;
      loss.port = cell.port.value_or(0);
      loss.origin = cell.value.value_or("");
      loss.server = server;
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
  if (ipv6 && !held_by_server(cell, *server, listed, *ipv6, Watch::IfHeld)) return std::nullopt;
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
