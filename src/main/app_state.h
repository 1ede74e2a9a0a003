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
};

struct AppState {
  static constexpr std::string_view kTypePath = "korvi::AppState";

  explicit AppState(std::shared_ptr<OriginCell> origin) : server_origin(std::move(origin)) {}

  std::shared_ptr<OriginCell> server_origin;

  // The running server; held through a whole server start.
  std::mutex supervisor_mutex;
  ServerSupervisor supervisor;

  std::mutex exit_mutex;
  bool exit_requested = false;  // set by the first exit request, never cleared
};

}  // namespace korvi
