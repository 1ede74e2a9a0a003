// A listener on 127.0.0.1:port that lets further ones of the same user listen on that address
// beside it (SO_REUSEPORT), as servers with several accepting processes open them. POSIX only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace korvi::testing {

class SharedPortListener {
 public:
  explicit SharedPortListener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    listening_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
                 ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
  }
  SharedPortListener(const SharedPortListener&) = delete;
  SharedPortListener& operator=(const SharedPortListener&) = delete;
  ~SharedPortListener() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

}  // namespace korvi::testing
