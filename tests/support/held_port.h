// A loopback port held by the local end of an open connection, as any program's outgoing
// connection holds one from the system's range: nothing listens there, so a connection to it
// is refused, and still no listener can be opened on it. POSIX only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/os/tcp.h"

namespace korvi::testing {

class HeldPort {
 public:
  HeldPort() {
    auto listener = platform::os::TcpListener::listen_loopback();
    if (!listener) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(listener->port());
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    auto peer = listener->accept(std::chrono::seconds(10));
    if (!peer) return;
    // The listener may go: the connection stays open with both of its ends.
    peer_ = std::move(*peer);
    port_ = ntohs(address.sin_port);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }

  // 0 when the connection could not be made.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::optional<platform::os::TcpStream> peer_;
};

}  // namespace korvi::testing
