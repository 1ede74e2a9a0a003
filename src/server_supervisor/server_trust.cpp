#include "server_supervisor/server_trust.h"

#include "platform/url/url.h"
#include "ready_probe/ready_probe.h"

namespace korvi {

void record_server_origin(OriginCell& cell, std::optional<std::string> origin, const StartedServer& server) {
  std::lock_guard lock(cell.mutex);
  // Checked under the lock: a server that ends after this is forgotten by its waiter.
  const bool ended = server.ended && server.ended->load();
  if (ended || !origin) {
    cell.value.reset();
    cell.port.reset();
    cell.pid = 0;
    cell.server.reset();
    return;
  }
  cell.value = std::move(origin);
  cell.port = server.port;
  cell.pid = server.pid;
  cell.server = server.ended;
}

void forget_server_origin(OriginCell& cell, const ServerEnded& server) {
  std::lock_guard lock(cell.mutex);
  if (cell.server != server) return;
  cell.value.reset();
  cell.port.reset();
  cell.pid = 0;
  cell.server.reset();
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
  // The system's tables are read without the lock; what they say is acted on only for the
  // same server (forget compares the server's flag).
  if (port_held_by_tree("127.0.0.1", server.port, server.pid)) return true;
  forget_server_origin(cell, server.server);
  return false;
}

bool is_on_origin(std::string_view url, std::string_view origin) {
  const auto parsed = platform::url::parse(url);
  if (!parsed) return false;
  const auto own = parsed->origin();
  return !own.opaque && own.serialize() == origin;
}

bool confirm_server_port(OriginCell& cell, std::uint16_t port) {
  const auto server = recorded_server(cell);
  return server && server->port == port && confirm_server_listener(cell, *server);
}

ServerLoad judge_server_load(OriginCell& cell, std::string_view url) {
  const auto server = recorded_server(cell);
  if (!server) return ServerLoad::Other;
  if (!is_on_origin(url, server->origin)) return ServerLoad::Other;
  return confirm_server_listener(cell, *server) ? ServerLoad::Trusted : ServerLoad::Refused;
}

}  // namespace korvi
