// A loopback listener whose accept queue is full: it never accepts, so a further connection
// to it waits for the time-out, as it does with a program that squats on a port and is slow
// to accept. POSIX only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/os/tcp.h"

namespace korvi::testing {

class FullListener {
 public:
  // On 127.0.0.1:port (0: a free one).
  explicit FullListener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    auto target = platform::os::resolve_first("127.0.0.1", port_);
    if (!target) return;
    // The queue holds one more than the backlog; the connections that fill it stay open.
    for (int i = 0; i < 8 && !full_; ++i) {
      auto stream = platform::os::TcpStream::connect(*target, std::chrono::milliseconds(200));
      if (stream) {
        clients_.push_back(std::move(*stream));
      } else {
        full_ = stream.error() == platform::os::kConnectTimedOut;
      }
    }
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  ~FullListener() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Whether the queue could be filled.
  [[nodiscard]] bool full() const { return full_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool full_ = false;
  std::vector<platform::os::TcpStream> clients_;
};

}  // namespace korvi::testing
