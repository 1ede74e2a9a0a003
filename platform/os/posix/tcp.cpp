/*
 * Provides blocking TCP streams and listeners over POSIX sockets, plus host resolution.
 * resolve_first picks the first IPv4 or IPv6 address that getaddrinfo gives, and open_socket makes
 * a close-on-exec socket of that address's family for connect or listen. A connect with a time-out
 * makes the socket non-blocking and waits for writability through poll_until. finish_connect then
 * reads SO_ERROR, and the socket is made blocking again. Read and write time-outs come from socket
 * options, so send_all and receive report EAGAIN as a time-out. Handles are descriptors held in
 * intptr_t, with -1 meaning closed.
 */
#include "platform/os/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace korvi::platform::os {
namespace {

using Clock = std::chrono::steady_clock;

// For example, ("fcntl", EBADF) gives "fcntl: " followed by strerror's text for EBADF.
std::string errno_text(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

const sockaddr* native(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.data());
}

void close_handle(std::intptr_t& handle) {
  if (handle >= 0) {
    // The descriptor is gone after close() even when it reports EINTR, so no retry.
    ::close(fd_of(handle));
    // Only handles >= 0 are closed, so a second call does nothing.
    handle = -1;
  }
}

Status set_blocking(int fd, bool blocking) {
  // This reads and then rewrites the status flags, so flags other than O_NONBLOCK are kept.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail(errno_text("fcntl", errno));
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) < 0) return fail(errno_text("fcntl", errno));
  return {};
}

// Polls one descriptor until it is ready for `events` or the time-out (none: no limit) has
// passed, resuming after signals with the time that is left.
Result<bool> poll_until(int fd, short events, std::optional<std::chrono::milliseconds> timeout) {
  // The deadline is fixed once, so a poll resumed after EINTR waits only for the time that is
  // left. Without a time-out it is never read.
  const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      // The wait is rounded up, so 0.3 ms left polls for 1 ms rather than 0. It is clamped to
      // 0..2^30, so a passed deadline polls once without blocking and a huge time-out still fits
      // an int.
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    pollfd entry{fd, events, 0};
    const int rc = ::poll(&entry, 1, wait_ms);
    // poll also reports POLLERR or POLLHUP without being asked, so a failed connect counts as
    // ready here and shows its error through SO_ERROR.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return fail(errno_text("poll", errno));
  }
}

// Waits for a connect that is under way and gives its outcome.
Status finish_connect(int fd, std::optional<std::chrono::milliseconds> timeout) {
  auto ready = poll_until(fd, POLLOUT, timeout);
  if (!ready) return fail(ready.error());
  if (!*ready) return fail(std::string(kConnectTimedOut));
  int error = 0;
  socklen_t length = sizeof error;
  // Once the socket is writable, SO_ERROR holds the outcome of the pending connect, and 0 means it
  // succeeded.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return fail(errno_text("getsockopt", errno));
  }
  if (error != 0) return fail(errno_text("connect", error));
  return {};
}

Status set_timeout(std::intptr_t handle, int option, std::chrono::milliseconds timeout) {
  if (handle < 0) return fail("connection is closed");
  // The kernel reads a zero timeval as no time-out at all, so zero and negative values are
  // refused.
  if (timeout.count() <= 0) return fail("a socket time-out must be positive");
  timeval value{};
  // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_of(handle), SOL_SOCKET, option, &value, sizeof value) != 0) {
    return fail(errno_text("setsockopt", errno));
  }
  return {};
}

Result<int> open_socket(const SocketAddress& address) {
  if (address.size() == 0) return fail("no socket address");
  // The socket takes its family from the address, so an IPv6 address gets an IPv6 socket.
  const int fd = ::socket(native(address)->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return fail(errno_text("socket", errno));
  return fd;
}

}  // namespace

Result<SocketAddress> resolve_first(std::string_view host, std::uint16_t port) {
  const std::string host_text(host);
  // An embedded NUL would cut c_str() short, and getaddrinfo would then resolve a different name.
  if (host_text.find('\0') != std::string::npos) return fail("invalid host name: " + host_text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is always a decimal port number, so no services lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the reason is in errno rather than in the return code.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail("failed to resolve " + host_text + ": " + reason);
  }
  SocketAddress address;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // The first IPv4 or IPv6 entry that fits is copied before freeaddrinfo releases the list. Any
    // later entries are ignored.
    if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
        entry->ai_addrlen <= SocketAddress::kCapacity) {
      std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
      address.set_size(entry->ai_addrlen);
      break;
    }
  }
  ::freeaddrinfo(found);
  // A size of 0 means no entry qualified.
  if (address.size() == 0) return fail("no address for " + host_text);
  return address;
}

void TcpStream::close() { close_handle(handle_); }

Result<TcpStream> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  auto fd = open_socket(address);
  if (!fd) return fail(fd.error());
  TcpStream stream(*fd);
  // With a non-blocking socket, connect returns EINPROGRESS at once, so the wait stays bounded by
  // `timeout`.
  KORVI_TRY(set_blocking(*fd, false));
  if (::connect(*fd, native(address), static_cast<socklen_t>(address.size())) != 0) {
    // EINTR also leaves the connect under way, so it is waited for like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return fail(errno_text("connect", errno));
    KORVI_TRY(finish_connect(*fd, timeout));
  }
  // Blocking mode returns so that send and receive rely on the socket time-out options.
  KORVI_TRY(set_blocking(*fd, true));
  return stream;
}

Result<TcpStream> TcpStream::connect(const SocketAddress& address) {
  auto fd = open_socket(address);
  if (!fd) return fail(fd.error());
  TcpStream stream(*fd);
  if (::connect(*fd, native(address), static_cast<socklen_t>(address.size())) != 0) {
    // An interrupted blocking connect goes on in the background; wait for its result.
    if (errno != EINTR) return fail(errno_text("connect", errno));
    KORVI_TRY(finish_connect(*fd, std::nullopt));
  }
  return stream;
}

Status TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(handle_, SO_RCVTIMEO, timeout);
}

Status TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(handle_, SO_SNDTIMEO, timeout);
}

Status TcpStream::send_all(std::string_view bytes) {
  if (!is_open()) return fail("connection is closed");
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE as an error instead of raising SIGPIPE.
    const ssize_t sent = ::send(fd_of(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket, EAGAIN means SO_SNDTIMEO expired before any byte was sent.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("send: timed out");
      return fail(errno_text("send", errno));
    }
    // A partial send drops only what went: of 10 bytes with 4 sent, the remaining 6 are sent next.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

Result<std::size_t> TcpStream::receive(std::span<char> buffer) {
  if (!is_open()) return fail("connection is closed");
  for (;;) {
    const ssize_t got = ::recv(fd_of(handle_), buffer.data(), buffer.size(), 0);
    // A result of 0 means the peer has closed its side in an orderly way.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("receive: timed out");
    return fail(errno_text("receive", errno));
  }
}

Result<TcpListener> TcpListener::listen(const SocketAddress& address) {
  auto fd = open_socket(address);
  if (!fd) return fail(fd.error());
  TcpListener listener(*fd, 0);
  const int on = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(*fd, native(address), static_cast<socklen_t>(address.size())) != 0) {
    return fail(errno_text("bind " + address.to_string(), errno));
  }
  if (::listen(*fd, SOMAXCONN) != 0) return fail(errno_text("listen", errno));
  // Asking the socket for its address gives the actual port, which matters when port 0 lets the
  // kernel choose one.
  SocketAddress bound;
  socklen_t length = SocketAddress::kCapacity;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(bound.data()), &length) != 0) {
    return fail(errno_text("getsockname", errno));
  }
  bound.set_size(length);
  listener.port_ = bound.port();
  return listener;
}

Result<TcpStream> TcpListener::accept(std::chrono::milliseconds timeout) {
  if (handle_ < 0) return fail("listener is closed");
  // The listener is blocking, so polling first keeps the wait within `timeout`.
  auto ready = poll_until(fd_of(handle_), POLLIN, timeout);
  if (!ready) return fail(ready.error());
  if (!*ready) return fail("accept: timed out");
  for (;;) {
    // accept4 sets close-on-exec in the same call. The peer's address is not asked for.
    const int fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(fd);
    if (errno != EINTR) return fail(errno_text("accept", errno));
  }
}

}  // namespace korvi::platform::os
