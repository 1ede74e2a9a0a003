// The task runtime: command tasks, and a blocking pool for work that waits on the outside
// world (the boot, the shutdown, dialogs). Both pools grow a thread whenever every thread is
// busy, so a task that blocks never starves another; idle threads leave after a while.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace korvi::platform {

class ThreadPool {
 public:
  explicit ThreadPool(std::string name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; a thread that cannot be started is a fatal stop naming the pool.
  void post(std::function<void()> job);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

class TaskRuntime {
 public:
  TaskRuntime() : tasks_("task"), blocking_("blocking") {}

  // Runs `job` as a task; nobody needs to keep or await its handle.
  void spawn(std::function<void()> job) { tasks_.post(std::move(job)); }

  // Runs `fn` on the blocking pool; the future gives its result.
  template <class F>
  auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    blocking_.post([task] { (*task)(); });
    return future;
  }

 private:
  ThreadPool tasks_;
  ThreadPool blocking_;
};

}  // namespace korvi::platform
