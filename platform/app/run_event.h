// The events the application's loop hands to the run-event handler, on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/app/geometry.h"

namespace korvi::platform {

// The loop is ready; the setup hook has already run.
struct ReadyEvent {};

// Someone asked the application to exit: the last window closed, or exit(code) was called.
// The handler may hold the exit back through `hold()`; it then goes on running until a later
// request is let through.
class ExitRequestedEvent {
 public:
  explicit ExitRequestedEvent(std::optional<int> code) : code_(code) {}
  std::optional<int> code() const { return code_; }
  void hold() { held_ = true; }
  bool held() const { return held_; }

 private:
  std::optional<int> code_;
  bool held_ = false;
};

// The loop is ending; the process ends after the handler returns.
struct ExitEvent {
  int code = 0;
};

enum class WindowEventKind {
  Resized,
  Moved,
  ScaleFactorChanged,
  CloseRequested,
  Destroyed,
  Focused,
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::Resized;
  PhysicalSize size;          // Resized, ScaleFactorChanged
  PhysicalPosition position;  // Moved
  double scale_factor = 1.0;  // ScaleFactorChanged
  bool focused = false;       // Focused
};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent, WindowEvent>;

}  // namespace korvi::platform
