// The relay between the host page and the pane pages: bindings, epochs and both deliveries.
#include <chrono>

#include "switches/switches.h"
#include "pane_relay/pane_relay.h"
#include "platform/os/env.h"
#include "platform/os/files.h"

namespace korvi {

namespace {

// Used only to put a message into a debug log line.
std::string compact_json(const platform::Json& value) { return platform::write_json(value); }

}  // namespace

// The host is the window labelled "main". Any other caller gets PANE_RELAY_NOT_HOST before the
// relay state is locked or read.
Status require_host(std::string_view window_label) {
  if (window_label != "main") return fail("PANE_RELAY_NOT_HOST");
  return {};
}

// A new instance is always bound. An existing binding is replaced when the epoch is equal or
// higher, and its label may change too. Example: if the binding is at epoch 5, then epoch 4 fails
// with STALE_EPOCH, epoch 5 rebinds and epoch 7 replaces it.
Status pane_relay_bind(std::string_view caller_window, PaneRelayState& state, const std::string& instance_id,
                       std::uint64_t epoch, const std::string& label) {
  KORVI_TRY(require_host(caller_window));
  relay_debug_log("bind caller=" + std::string(caller_window) + " instance=" + instance_id +
                  " epoch=" + std::to_string(epoch) + " label=" + label);
  auto locked = lock_relay_state(state);
  auto bound = locked->bindings.find(instance_id);
  if (bound != locked->bindings.end() && epoch < bound->second.epoch) return fail("PANE_RELAY_STALE_EPOCH");
  locked->bindings.insert_or_assign(instance_id, RelayBinding{label, epoch});
  return {};
}

Status pane_relay_unbind(std::string_view caller_window, PaneRelayState& state, const std::string& instance_id,
                         std::uint64_t epoch) {
  KORVI_TRY(require_host(caller_window));
  auto locked = lock_relay_state(state);
  auto bound = locked->bindings.find(instance_id);
  // The binding is removed only on an exact epoch match, so an unbind left over from epoch 4 keeps
  // a newer epoch-5 binding. A missing instance or a mismatch still returns success.
  if (bound != locked->bindings.end() && bound->second.epoch == epoch) locked->bindings.erase(bound);
  return {};
}

// Called from a pane's web view, so there is no host check. Identity comes only from the binding:
// the caller's label must be the bound label.
Status pane_relay_to_host(const platform::AppHandle& app, std::string_view caller_webview, PaneRelayState& state,
                          const RelayEnvelope& envelope) {
  const std::string epoch = std::to_string(envelope.epoch);
  // The message is written out only for a log that is on: it may be large.
  if (relay_debug_enabled()) {
    relay_debug_log("to_host caller=" + std::string(caller_webview) + " instance=" + envelope.instance_id +
                    " epoch=" + epoch + " message=" + compact_json(envelope.message));
  }
  {
    // The lock is held only for the checks. It is released at the end of the block, so the emit
    // below runs without it.
    auto locked = lock_relay_state(state);
    auto bound = locked->bindings.find(envelope.instance_id);
    if (bound == locked->bindings.end()) return fail("PANE_RELAY_UNBOUND");
    // The label is tested first: a foreign web view learns nothing about the epoch.
    if (bound->second.label != caller_webview) {
      relay_debug_log("accept_from_guest LABEL_MISMATCH instance=" + envelope.instance_id +
                      " caller=" + std::string(caller_webview) + " bound_label=" + bound->second.label);
      return fail("PANE_RELAY_LABEL_MISMATCH");
    }
    // Epoch 0 is a pane that does not know its epoch; it speaks for whatever is bound.
    if (envelope.epoch != 0 && envelope.epoch != bound->second.epoch) {
      relay_debug_log("accept_from_guest STALE_EPOCH instance=" + envelope.instance_id + " epoch=" + epoch +
                      " bound_epoch=" + std::to_string(bound->second.epoch));
      return fail("PANE_RELAY_STALE_EPOCH");
    }
  }
  // The host's page is addressed as "main-host" when native child web views are on, and as "main"
  // otherwise.
  const std::string target = native_child_webviews_enabled() ? "main-host" : "main";
  relay_debug_log("to_host ACCEPT instance=" + envelope.instance_id + " epoch=" + epoch + " emit_to=" + target);
  return emit_relay_envelope(app, target, "pane-relay-host", envelope);
}

// Unlike pane_relay_to_host, this accepts no epoch-0 wildcard. The epoch must equal the bound one
// exactly.
Status pane_relay_to_guest(const platform::AppHandle& app, std::string_view caller_window, PaneRelayState& state,
                           const RelayEnvelope& envelope) {
  KORVI_TRY(require_host(caller_window));
  std::string target;
  {
    auto locked = lock_relay_state(state);
    auto bound = locked->bindings.find(envelope.instance_id);
    if (bound == locked->bindings.end()) return fail("PANE_RELAY_UNBOUND");
    if (envelope.epoch != bound->second.epoch) return fail("PANE_RELAY_STALE_EPOCH");
    // The label is copied out so that the emit can happen after the lock is released.
    target = bound->second.label;
  }
  return emit_relay_envelope(app, target, "pane-relay-guest", envelope);
}

Status emit_relay_envelope(const platform::AppHandle& app, std::string_view target_label, std::string_view event,
                           const RelayEnvelope& envelope) {
  return app.emit_to(target_label, event, relay_envelope_json(envelope));
}

std::filesystem::path relay_debug_log_path() { return platform::os::temp_dir() / "korvi-pane-relay.log"; }

void relay_debug_log(std::string_view message) {
  // Every caller can log without checking first, because this returns at once when logging is off.
  if (!relay_debug_enabled()) return;
  using namespace std::chrono;
  // Two readings back to back: the value shows only how long this thread was held up.
  const auto start = steady_clock::now();
  const auto held_ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
  const auto since_epoch = system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is written as wall=0.
  const long long wall = since_epoch.count() < 0 ? 0 : duration_cast<seconds>(since_epoch).count();
  std::string line = "[t+" + std::to_string(held_ms) + "ms wall=" + std::to_string(wall) + "] ";
  line += message;
  line += '\n';
  (void)platform::os::append_to_file(relay_debug_log_path(), line);
}

}  // namespace korvi
