/*
 * Checks that TaskRuntime still runs a new blocking job and an ordinary task while sixteen
 * blocking jobs wait on one latch, then releases them. If the runtime ran blocking jobs on fewer
 * than seventeen threads, free_job.get() would never return.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "platform/app/tasks.h"

namespace korvi::platform {
namespace {

TEST(TaskRuntime, ABlockedTaskDoesNotStarveAnother) {
  TaskRuntime runtime;
  std::latch release(1);
  std::atomic<int> done = 0;
  // More blocked jobs than a fixed pool would have threads.
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 16; ++i) blocked.push_back(runtime.spawn_blocking([&] { release.wait(); }));
  auto free_job = runtime.spawn_blocking([&] { return 42; });
  EXPECT_EQ(free_job.get(), 42);
  std::promise<void> task_ran;
  runtime.spawn([&] { task_ran.set_value(); });
  task_ran.get_future().get();
  release.count_down();
  for (auto& job : blocked) job.get();
}

}  // namespace
}  // namespace korvi::platform
