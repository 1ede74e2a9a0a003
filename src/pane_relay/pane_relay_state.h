// The relay's managed state: pane bindings by instance, bounds revisions by pane label, and
// the host window's last known position. One lock guards all three; it is held for one step
// at a time and never across a window or web-view call.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/app/backend.h"
#include "platform/app/geometry.h"

namespace korvi {

// Where a pane instance runs and the epoch it is bound with.
struct RelayBinding {
  std::string label;  // exactly as the host page gave it
  std::uint64_t epoch = 0;
};

struct PaneRelayState {
  static constexpr std::string_view kTypePath = "korvi::pane_relay::PaneRelayState";
  std::mutex mutex;
  std::unordered_map<std::string, RelayBinding> bindings;  // by instance identifier
  // By pane label: the last accepted set-bounds revision.
  std::unordered_map<std::string, std::uint64_t> revisions;
  // The outer position of window "main" in physical pixels, as last seen.
  std::optional<platform::PhysicalPosition> host_position;
  // The navigation hook of every pane web view and pane window; empty lets every load go
  // ahead. Set when the state is made, read-only afterwards, so read without the lock.
  platform::NavigationHandler navigation;
  // The download hook of every pane web view and pane window, set and read the same way.
  platform::DownloadHandler download;
};

// The state, reachable only while its lock is held; the lock ends with this value.
class LockedRelayState {
 public:
  explicit LockedRelayState(PaneRelayState& state) : lock_(state.mutex), state_(&state) {}
  PaneRelayState* operator->() const { return state_; }

 private:
  std::unique_lock<std::mutex> lock_;
  PaneRelayState* state_;
};

inline LockedRelayState lock_relay_state(PaneRelayState& state) { return LockedRelayState(state); }

}  // namespace korvi
