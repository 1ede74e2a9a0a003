// A shell application on the headless backend, with the three managed states in place.
#pragma once

#include <memory>

#include "main/app_state.h"
#include "main/setup.h"
#include "native_layout/layout_manager.h"
#include "pane_relay/pane_relay_state.h"
#include "platform/testing/headless_backend.h"

namespace korvi::testing {

// origin is the shared cell that manage_shell_states receives, so tests can record or forget a
// server in the same cell the shell reads.
struct ShellFixture {
  std::shared_ptr<OriginCell> origin = std::make_shared<OriginCell>();
  platform::AppBuilder builder;
  std::optional<platform::testing::HeadlessApp> headless;

  // Order matters: the setup hook and the managed states must be on the builder before
  // make_headless_app builds from it. headless is optional so it can be emplaced last.
  explicit ShellFixture(platform::SetupHook setup = nullptr) {
    if (setup) builder.setup(std::move(setup));
    manage_shell_states(builder, origin);
    headless.emplace(platform::testing::make_headless_app(builder));
  }
  platform::AppHandle app() const { return headless->app.handle(); }
  platform::testing::HeadlessBackend& backend() const { return *headless->backend; }
};

}  // namespace korvi::testing
