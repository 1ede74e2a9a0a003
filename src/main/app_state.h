// The shell's own managed state, one per process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server_supervisor/server_supervisor.h"

namespace korvi {

// The server origin, shared between AppState (written by the boot) and the host web view's
// navigation handler (which reads it on every navigation).
struct OriginCell {
  std::mutex mutex;
  std::optional<std::string> value;
  // The ended flag of the server whose origin `value` is: once that server has ended its
  // origin is forgotten, so a program that binds the port later never gets the server's pages.
  ServerEnded server;
};

// Records the origin of a started server, unless that server has ended already.
inline void record_server_origin(OriginCell& cell, std::optional<std::string> origin, const ServerEnded& server) {
  std::lock_guard lock(cell.mutex);
  // Checked under the lock: a server that ends after this is forgotten by its waiter.
  const bool ended = server && server->load();
  cell.value = ended ? std::nullopt : std::move(origin);
  cell.server = ended ? nullptr : server;
}

// Forgets the recorded origin when it is the ended server's.
inline void forget_server_origin(OriginCell& cell, const ServerEnded& server) {
  std::lock_guard lock(cell.mutex);
  if (cell.server != server) return;
  cell.value.reset();
  cell.server.reset();
}

struct AppState {
  static constexpr std::string_view kTypePath = "korvi::AppState";

  explicit AppState(std::shared_ptr<OriginCell> origin) : server_origin(std::move(origin)) {
    // The waiter holds the cell, never this state, which may be gone by the time it runs.
    supervisor.on_server_end = [cell = server_origin](const ServerEnded& server) {
      forget_server_origin(*cell, server);
    };
  }

  std::shared_ptr<OriginCell> server_origin;

  // The running server; held through a whole server start.
  std::mutex supervisor_mutex;
  ServerSupervisor supervisor;

  std::mutex exit_mutex;
  bool exit_requested = false;  // set by the first exit request, never cleared
};

}  // namespace korvi
