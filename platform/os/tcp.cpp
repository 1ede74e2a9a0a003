// The parts of TCP that every system shares.
#include "platform/os/tcp.h"

#include <utility>

namespace korvi::platform::os {

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidHandle)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalidHandle);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

Result<std::string> TcpStream::receive_to_end() {
  std::string all;
  std::array<char, 8192> buffer;
  for (;;) {
    auto got = receive(buffer);
    if (!got) return fail(got.error());
    if (*got == 0) return all;
    all.append(buffer.data(), *got);
  }
}

Result<TcpListener> TcpListener::listen_loopback(std::uint16_t port) {
  auto address = resolve_first("127.0.0.1", port);
  if (!address) return fail(address.error());
  return listen(*address);
}

}  // namespace korvi::platform::os
