/*
 * Tests that fatal_stop, along with the StateRegistry misuses that reach it, writes its message to
 * stderr and ends the process with exit code 101. Each case runs as a gtest death test, and its
 * message is matched as a regular expression.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/app/state_registry.h"
#include "platform/core/fatal.h"

namespace korvi::platform {
namespace {

// Never managed by the first case's registry. The registry's messages name a type by its
// kTypePath.
struct UnmanagedState {
  static constexpr std::string_view kTypePath = "korvi::UnmanagedState";
};

struct FatalCase {
  const char* name;
  std::function<void()> stop;
  const char* message;
};

// A fatal stop ends the process with 101 after its message, not with a signal and a core.
TEST(FatalStop, WritesItsMessageAndExitsWith101) {
  // The threadsafe style runs each death test in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase cases[] = {
      {"direct", [] { fatal_stop("something cannot go on"); }, "^something cannot go on\n$"},
      {"missing state",
       [] {
         StateRegistry registry;
         (void)registry.get<UnmanagedState>();
       },
       "state not managed for type korvi::UnmanagedState"},
      {"state managed twice",
       [] {
         StateRegistry registry;
         registry.manage(std::make_shared<UnmanagedState>());
         registry.manage(std::make_shared<UnmanagedState>());
       },
       "state is already managed: korvi::UnmanagedState"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is a regex matched against the child's stderr. The direct case is anchored so
    // that it matches exactly the text and one newline.
    EXPECT_EXIT(c.stop(), ::testing::ExitedWithCode(101), c.message);
  }
}

}  // namespace
}  // namespace korvi::platform
