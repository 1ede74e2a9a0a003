/*
 * Tests on_run_event as the run-loop handler. An exit request is held the first time, recording
 * exit_requested in AppState, and any later request goes through. Window events for windows other
 * than the shell's cause no backend calls.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "fixture.h"
#include "main/run_events.h"

namespace korvi {
namespace {

// The setup hook asks to exit with 5. The first request is held, and the shutdown then issues a
// request with code 0 that passes, followed by the final exit event. So the run returns 0, not 5.
TEST(RunEvents, FirstExitRequestIsHeldAndTheShutdownExitsWithZero) {
  std::vector<std::string> seen;
  testing::ShellFixture shell([](const platform::AppHandle& app) -> Status {
    app.exit(5);
    return {};
  });
  int code = shell.headless->app.run_and_return([&](const platform::AppHandle& app, platform::RunEvent& event) {
    if (auto* request = std::get_if<platform::ExitRequestedEvent>(&event)) {
      seen.push_back("exit-request " + std::to_string(request->code().value_or(-1)));
      on_run_event(app, event);
      seen.push_back(request->held() ? "held" : "through");
      return;
    }
    if (std::holds_alternative<platform::ExitEvent>(event)) seen.push_back("final");
    on_run_event(app, event);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"exit-request 5", "held", "exit-request 0", "through", "final"}));
  EXPECT_TRUE(shell.app().state<AppState>().exit_requested);
}

// Two requests without codes, handled directly: only the first is held.
TEST(RunEvents, SecondRequestWhileTheFirstIsHeldGoesThrough) {
  testing::ShellFixture shell;
  auto app = shell.app();
  platform::RunEvent first = platform::ExitRequestedEvent(std::nullopt);
  platform::RunEvent second = platform::ExitRequestedEvent(std::nullopt);
  EXPECT_FALSE(app.state<AppState>().exit_requested);
  on_run_event(app, first);
  on_run_event(app, second);
  EXPECT_TRUE(std::get<platform::ExitRequestedEvent>(first).held());
  EXPECT_FALSE(std::get<platform::ExitRequestedEvent>(second).held());
}

// A Moved event labelled pane-a must produce no backend call at all.
TEST(RunEvents, WindowEventsOfOtherWindowsChangeNothing) {
  testing::ShellFixture shell;
  platform::WindowEvent moved;
  moved.label = "pane-a";
  moved.kind = platform::WindowEventKind::Moved;
  platform::RunEvent event = moved;
  on_run_event(shell.app(), event);
  EXPECT_TRUE(shell.backend().calls.empty());
}

}  // namespace
}  // namespace korvi
