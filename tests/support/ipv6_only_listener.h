// A listener on the IPv6 wildcard [::] that takes IPv6 connections only (IPV6_V6ONLY), as
// nginx's "listen [::]:P" makes one: a connection to 127.0.0.1 on its port is refused and
// 127.0.0.1 can still be bound there. POSIX only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace korvi::testing {

class Ipv6OnlyListener {
 public:
  // On [::]:port (0: a free one).
  explicit Ipv6OnlyListener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin6_port);
  }
  Ipv6OnlyListener(const Ipv6OnlyListener&) = delete;
  Ipv6OnlyListener& operator=(const Ipv6OnlyListener&) = delete;
  ~Ipv6OnlyListener() {
    if (fd_ >= 0) ::close(fd_);
  }

  // 0 when the listener could not be opened.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace korvi::testing
