// TCP over the system's sockets: name resolution, connections with time-outs, and a
// listener for local servers. Every call reports failure as a text; none throws, and no
// call raises a signal when the peer has gone away.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::platform::os {

// An IPv4 or IPv6 address with a port, as the system's resolver gives it.
class SocketAddress {
 public:
  SocketAddress() = default;

  // "127.0.0.1:8080" or "[::1]:8080".
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::uint16_t port() const;

  // The system's own form, for the backends.
  [[nodiscard]] const std::byte* data() const { return storage_.data(); }
  [[nodiscard]] std::byte* data() { return storage_.data(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  void set_size(std::size_t size) { size_ = size; }
  static constexpr std::size_t kCapacity = 128;

 private:
  alignas(8) std::array<std::byte, kCapacity> storage_{};
  std::size_t size_ = 0;
};

// The first address the system resolver gives for host and port; an IP literal comes back
// unchanged. Fails when the name does not resolve or resolves to nothing usable.
[[nodiscard]] Result<SocketAddress> resolve_first(std::string_view host, std::uint16_t port);

// What one connection attempt found.
enum class ConnectOutcome {
  Accepted,  // something accepted the connection
  TimedOut,  // nothing answered within the time-out: a listener whose queue is full looks so
  Failed,    // refused (nothing listens), or any other failure
};

// The failure text of a connect that ran out of time.
inline constexpr std::string_view kConnectTimedOut = "connect: timed out";

// Tries a connection to the address and closes it at once.
[[nodiscard]] ConnectOutcome try_connect(const SocketAddress& address, std::chrono::milliseconds timeout);

// One TCP connection. Closed when the object goes away (or by close()).
class TcpStream {
 public:
  TcpStream() = default;
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Connects, giving up after the time-out.
  [[nodiscard]] static Result<TcpStream> connect(const SocketAddress& address,
                                                 std::chrono::milliseconds timeout);
  // Connects with the system's own blocking connect and its own limits.
  [[nodiscard]] static Result<TcpStream> connect(const SocketAddress& address);

  // Bounds each later blocking receive or send; the duration must be positive.
  [[nodiscard]] Status set_read_timeout(std::chrono::milliseconds timeout);
  [[nodiscard]] Status set_write_timeout(std::chrono::milliseconds timeout);

  // Sends every byte, or fails (a write time-out included).
  [[nodiscard]] Status send_all(std::string_view bytes);
  // One receive of at most buffer.size() bytes; 0 means the peer closed its side.
  [[nodiscard]] Result<std::size_t> receive(std::span<char> buffer);
  // Receives until the peer closes its side.
  [[nodiscard]] Result<std::string> receive_to_end();

  // Closes the connection; further calls fail.
  void close();
  [[nodiscard]] bool is_open() const { return handle_ != kInvalidHandle; }

 private:
  friend class TcpListener;
  static constexpr std::intptr_t kInvalidHandle = -1;
  explicit TcpStream(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kInvalidHandle;
};

// A listening TCP socket.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Listens on the address; port 0 picks a free port.
  [[nodiscard]] static Result<TcpListener> listen(const SocketAddress& address);
  // Listens on 127.0.0.1 with the given port (0: a free one).
  [[nodiscard]] static Result<TcpListener> listen_loopback(std::uint16_t port = 0);

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Waits at most the time-out for the next connection.
  [[nodiscard]] Result<TcpStream> accept(std::chrono::milliseconds timeout);

 private:
  explicit TcpListener(std::intptr_t handle, std::uint16_t port) : handle_(handle), port_(port) {}
  std::intptr_t handle_ = TcpStream::kInvalidHandle;
  std::uint16_t port_ = 0;
};

}  // namespace korvi::platform::os
