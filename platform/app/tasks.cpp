/*
 * Runs queued jobs on detached worker threads that share one Shared record. post wakes an idle
 * worker or, when too few are idle, starts a new one. Each worker owns a reference to Shared, so
 * the record outlives the pool. A worker leaves after ten idle seconds, or, once the destructor
 * has set stopping, as soon as it finds the queue empty; jobs still queued at that point are run
 * first.
 */
#include "platform/app/tasks.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/core/fatal.h"

namespace korvi::platform {

struct ThreadPool::Shared {
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void worker_loop(std::shared_ptr<ThreadPool::Shared> shared);

}  // namespace

ThreadPool::ThreadPool(std::string name) : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
}

ThreadPool::~ThreadPool() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->wake.notify_all();
}

void ThreadPool::post(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  shared_->queue.push_back(std::move(job));
  // Idle counts the waiting workers. With one idle and two queued jobs a new thread is started, so
  // no queued job waits behind a busy one.
  if (shared_->idle >= shared_->queue.size()) {
    shared_->wake.notify_one();
    return;
  }
  lock.unlock();
  try {
    std::thread(worker_loop, shared_).detach();
  } catch (const std::system_error& error) {
    fatal_stop("failed to spawn thread for the " + shared_->name + " pool: " + error.what());
  }
}

namespace {

void worker_loop(std::shared_ptr<ThreadPool::Shared> shared) {
  constexpr auto kIdleLimit = std::chrono::seconds(10);
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->queue.empty()) {
      if (shared->stopping) return;
      ++shared->idle;
      bool woke = shared->wake.wait_for(lock, kIdleLimit, [&] {
        return !shared->queue.empty() || shared->stopping;
      });
      --shared->idle;
      // wait_for is false only when the time ran out with nothing queued and no stop; a later post
      // starts a fresh thread.
      if (!woke) return;
      continue;
    }
    auto job = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace

}  // namespace korvi::platform
