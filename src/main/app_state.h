// The shell's own managed state, one per process.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server_supervisor/server_supervisor.h"
#include "server_supervisor/server_trust.h"

namespace korvi {

struct AppState {
  static constexpr std::string_view kTypePath = "korvi::AppState";

  explicit AppState(std::shared_ptr<OriginCell> origin) : server_origin(std::move(origin)) {
    // The waiter holds the cell, never this state, which may be gone by the time it runs.
    supervisor.on_server_end = [cell = server_origin](const ServerEnded& server, ServerEnd how) {
      forget_server_origin(*cell, server, how == ServerEnd::Stopped ? ForgetCause::Stopped : ForgetCause::Ended);
    };
  }

  // The server the shell trusts (its origin, port and process), shared with the navigation
  // hooks and the access check.
  std::shared_ptr<OriginCell> server_origin;

  // The running server; held through a whole server start.
  std::mutex supervisor_mutex;
  ServerSupervisor supervisor;

  std::mutex exit_mutex;
  bool exit_requested = false;  // set by the first exit request, never cleared
};

}  // namespace korvi
