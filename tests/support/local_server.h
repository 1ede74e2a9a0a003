// A loopback TCP server for tests: one thread accepts connections one after another, reads
// each request head (up to its blank line) and then hands the connection to the test's
// handler. It records when each connection came in and what head it sent.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/tcp.h"

namespace korvi::testing {

class LocalServer {
 public:
  using Handler = std::function<void(platform::os::TcpStream&)>;
  using Clock = std::chrono::steady_clock;

  explicit LocalServer(Handler handler) : handler_(std::move(handler)) {
    auto listener = platform::os::TcpListener::listen_loopback();
    if (!listener) throw std::runtime_error(listener.error());
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer() {
    stop_ = true;
    thread_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return listener_.port(); }

  [[nodiscard]] std::vector<Clock::time_point> connection_times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

  // Every request head received, in order.
  [[nodiscard]] std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Reads up to and including the first blank line, or until the peer stops sending.
  static std::string read_head(platform::os::TcpStream& peer) {
    std::string head;
    char byte = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto got = peer.receive(std::span(&byte, 1));
      if (!got || *got == 0) break;
      head.push_back(byte);
    }
    return head;
  }

  // Waits until the peer closes its side (or the read time-out ends the wait).
  static void wait_for_close(platform::os::TcpStream& peer) {
    std::array<char, 256> buffer{};
    for (;;) {
      auto got = peer.receive(buffer);
      if (!got || *got == 0) return;
    }
  }

 private:
  void serve() {
    while (!stop_) {
      auto peer = listener_.accept(std::chrono::milliseconds(50));
      if (!peer) continue;
      {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
      }
      (void)peer->set_read_timeout(std::chrono::seconds(15));
      (void)peer->set_write_timeout(std::chrono::seconds(15));
      std::string head = read_head(*peer);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(head));
      }
      handler_(*peer);
    }
  }

  Handler handler_;
  platform::os::TcpListener listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace korvi::testing
