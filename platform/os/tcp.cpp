// The parts of TCP that every system shares.
#include "platform/os/tcp.h"

#include <utility>

// posix/ or win32/, whichever this build is for.
#include "socket_api.h"

namespace korvi::platform::os {
namespace {

// Views the address's raw storage as the socket API's generic sockaddr; the storage is 8-byte
// aligned for this.
const sockaddr* native(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.data());
}

}  // namespace

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* address = native(*this);
  // An address that was never filled (size 0) prints as "(none)" instead of reading the zeroed
  // storage.
  if (size_ == 0) return "(none)";
  // Any family other than AF_INET is read as IPv6.
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port());
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  // Brackets keep the colons of an IPv6 address apart from the port one, as in "[::1]:8080".
  return "[" + std::string(text) + "]:" + std::to_string(port());
}

std::uint16_t SocketAddress::port() const {
  if (size_ == 0) return 0;
  const sockaddr* address = native(*this);
  // The port is stored in network byte order; ntohs turns it back into a host number.
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
}

ConnectOutcome try_connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  auto stream = TcpStream::connect(address, timeout);
  if (stream) return ConnectOutcome::Accepted;
  // A time-out is told apart from other failures only by comparing the error text with
  // kConnectTimedOut; a connected stream is closed by its destructor on return.
  return stream.error() == kConnectTimedOut ? ConnectOutcome::TimedOut : ConnectOutcome::Failed;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidHandle)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    // Closes this stream's own connection first, so it is not lost when the other handle replaces
    // it.
    close();
    handle_ = std::exchange(other.handle_, kInvalidHandle);
  }
  return *this;
}

TcpStream::~TcpStream() { close(); }

// A listening socket is closed as a connection's is: through a stream that takes it over.
TcpListener::TcpListener(TcpListener&& other) noexcept
    : handle_(std::exchange(other.handle_, TcpStream::kInvalidHandle)), port_(other.port_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties `other`, the outer puts its handle into this listener and hands
    // the old handle to a temporary TcpStream, whose destructor closes it at the end of the
    // statement.
    TcpStream old(std::exchange(handle_, std::exchange(other.handle_, TcpStream::kInvalidHandle)));
    port_ = other.port_;
  }
  return *this;
}

// The handle is closed by handing it to a TcpStream that is destroyed at once.
TcpListener::~TcpListener() { TcpStream closing(handle_); }

Result<std::string> TcpStream::receive_to_end() {
  std::string all;
  std::array<char, 8192> buffer;
  for (;;) {
    auto got = receive(buffer);
    // A failing receive discards the bytes gathered so far.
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
