// A one-message channel between threads: one sending end, one receiving end. The receiver
// waits until the message arrives or the sender is dropped without sending one, so a waiter
// never hangs on a job that was thrown away.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korvi::platform {

namespace detail {
template <class T>
struct OneShotShared {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> message;
  bool sent = false;
  bool closed = false;  // the sender is gone
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotShared<T>> shared) : shared_(std::move(shared)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Delivers `message` once; a second send, or a send after the receiver is gone, is
  // dropped. False when the message was dropped.
  bool send(T message) {
    if (!shared_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->sent && shared_.use_count() > 1) {
        shared_->message = std::move(message);
        shared_->sent = true;
        delivered = true;
      }
    }
    shared_->changed.notify_all();
    return delivered;
  }

 private:
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->changed.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::OneShotShared<T>> shared_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotShared<T>> shared) : shared_(std::move(shared)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;

  // Blocks until the message arrives (it is returned) or the sender is dropped without one
  // (none). No time limit.
  std::optional<T> wait() {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->message.has_value() || shared_->closed; });
    return std::exchange(shared_->message, std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneShotShared<T>> shared_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot_channel() {
  auto shared = std::make_shared<detail::OneShotShared<T>>();
  return {OneShotSender<T>(shared), OneShotReceiver<T>(shared)};
}

}  // namespace korvi::platform
