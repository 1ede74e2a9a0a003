// The relay's managed state: pane bindings by instance, bounds revisions by pane label, and
// the host window's last known position. Its fields grow with the panes.
#pragma once

#include <mutex>
#include <string_view>

namespace korvi {

struct PaneRelayState {
  static constexpr std::string_view kTypePath = "korvi::pane_relay::PaneRelayState";
  std::mutex mutex;
};

}  // namespace korvi
