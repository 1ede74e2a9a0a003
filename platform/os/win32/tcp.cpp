/*
 * Implements TCP over Winsock: resolving a host to its first IPv4 or IPv6 address, opening sockets
 * that children do not inherit, connecting with or without a time-out, sending, receiving and
 * accepting. Every path that opens a socket or resolves a name first goes through start_winsock,
 * which starts Winsock once for the process. A socket is kept as an intptr_t handle, with -1
 * meaning closed. The stream or listener object is built right after the socket is opened, so it
 * holds the handle on every later return. Failures become text through error_text, as "what:
 * message".
 */
#include "platform/os/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/os/win32/wide.h"

namespace korvi::platform::os {
namespace {

using win32::error_text;

// Takes an explicit code, for codes that do not come from the thread's last error, such as
// WSAStartup's return value or the SO_ERROR of a connect.
std::string socket_error(std::string_view what, int code) {
  return std::string(what) + ": " + error_text(static_cast<DWORD>(code));
}

// Must run straight after the failing call, before any other Winsock call can replace the thread's
// last error.
std::string last_socket_error(std::string_view what) { return socket_error(what, ::WSAGetLastError()); }

// Winsock is started once for the whole process and never stopped: sockets may be used until
// the process ends.
Status start_winsock() {
  // A function-local static is set up once, even with concurrent callers. Its result is cached, so
  // a failed start is reported again on every later call and never retried.
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return fail(socket_error("WSAStartup", started));
  return {};
}

// Handles are stored as std::intptr_t, with -1 marking a closed socket.
SOCKET socket_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// The address bytes are in sockaddr layout, as resolve_first and getsockname write them.
const sockaddr* native(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.data());
}

// Setting the handle to -1 makes a second close do nothing.
void close_handle(std::intptr_t& handle) {
  if (handle != -1) {
    ::closesocket(socket_of(handle));
    handle = -1;
  }
}

// FIONBIO takes non-zero to mean non-blocking, which is why the flag is inverted.
Status set_blocking(SOCKET socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return fail(last_socket_error("ioctlsocket"));
  return {};
}

// Waits until the socket is readable (or, with `write`, writable or failed) or the time-out
// (none: no limit) has passed.
Result<bool> wait_ready(SOCKET socket, bool write, std::optional<std::chrono::milliseconds> timeout) {
  // Gives true when ready, false when the time-out passed first, and an error when select fails.
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(socket, &ready);
  FD_SET(socket, &failed);
  timeval limit{};
  if (timeout) {
    // A negative time-out counts as zero, which makes select only poll. For example, 2500 ms
    // becomes 2 s and 500000 µs. Seconds are capped at 2^30 so they fit a long.
    const auto ms = std::max<std::int64_t>(timeout->count(), 0);
    limit.tv_sec = static_cast<long>(std::min<std::int64_t>(ms / 1000, 1 << 30));
    limit.tv_usec = static_cast<long>((ms % 1000) * 1000);
  }
  // A failed connect shows in the exception set, not as writable.
  const int rc = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, write ? &failed : nullptr,
                          timeout ? &limit : nullptr);
  // Only one socket is watched, so any positive count means it is ready. With `write` this
  // includes a failed connect, so finish_connect still has to read SO_ERROR.
  if (rc == SOCKET_ERROR) return fail(last_socket_error("select"));
  return rc > 0;
}

// Waits for a connect that is under way and gives its outcome.
Status finish_connect(SOCKET socket, std::optional<std::chrono::milliseconds> timeout) {
  auto ready = wait_ready(socket, true, timeout);
  if (!ready) return fail(ready.error());
  // Time-outs use the shared kConnectTimedOut text, so callers can tell them apart from other
  // failures.
  if (!*ready) return fail(std::string(kConnectTimedOut));
  int error = 0;
  int length = sizeof error;
  // SO_ERROR holds the outcome of the connect that was under way; 0 means it succeeded.
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return fail(last_socket_error("getsockopt"));
  }
  if (error != 0) return fail(socket_error("connect", error));
  return {};
}

Status set_timeout(std::intptr_t handle, int option, std::chrono::milliseconds timeout) {
  if (handle == -1) return fail("connection is closed");
  // Zero is rejected because Winsock takes a zero time-out to mean waiting without limit.
  if (timeout.count() <= 0) return fail("a socket time-out must be positive");
  // Winsock takes the time-out as a DWORD of milliseconds; larger values are capped at 0x7FFFFFFF.
  const DWORD ms = static_cast<DWORD>(std::min<std::int64_t>(timeout.count(), 0x7FFFFFFF));
  if (::setsockopt(socket_of(handle), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return fail(last_socket_error("setsockopt"));
  }
  return {};
}

// Sockets are never inherited by children.
Result<SOCKET> open_socket(const SocketAddress& address) {
  KORVI_TRY(start_winsock());
  // An empty address is rejected before its family is read from it.
  if (address.size() == 0) return fail("no socket address");
  // The family comes from the address itself, so the same path serves IPv4 and IPv6.
  const SOCKET socket = ::WSASocketW(native(address)->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) return fail(last_socket_error("socket"));
  return socket;
}

// WSAETIMEDOUT comes when SO_RCVTIMEO or SO_SNDTIMEO expires. WSAEWOULDBLOCK is treated the same
// way.
bool is_timeout(int code) { return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK; }

}  // namespace

Result<SocketAddress> resolve_first(std::string_view host, std::uint16_t port) {
  const std::string host_text(host);
  const auto wide_host = win32::to_wide(host_text);
  // An embedded NUL would cut the name short once it is passed as a C string, so such names are
  // refused.
  if (!wide_host || wide_host->find(L'\0') != std::wstring::npos) return fail("invalid host name: " + host_text);
  KORVI_TRY(start_winsock());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The service is a decimal port number, so no service-name lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  const int rc = ::GetAddrInfoW(wide_host->c_str(), service.c_str(), &hints, &found);
  // GetAddrInfoW returns its error code directly rather than through the last error.
  if (rc != 0) return fail("failed to resolve " + host_text + ": " + error_text(static_cast<DWORD>(rc)));
  SocketAddress address;
  // The first IPv4 or IPv6 entry that fits SocketAddress wins. If none fits, the size stays 0 and
  // the check below fails.
  for (ADDRINFOW* entry = found; entry != nullptr; entry = entry->ai_next) {
    if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
        entry->ai_addrlen <= SocketAddress::kCapacity) {
      std::memcpy(address.data(), entry->ai_addr, entry->ai_addrlen);
      address.set_size(entry->ai_addrlen);
      break;
    }
  }
  ::FreeAddrInfoW(found);
  if (address.size() == 0) return fail("no address for " + host_text);
  return address;
}

void TcpStream::close() { close_handle(handle_); }

// Connects without blocking so the wait can be bounded. The socket is then made blocking again, so
// send and receive wait subject only to their own time-outs.
Result<TcpStream> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  auto socket = open_socket(address);
  if (!socket) return fail(socket.error());
  TcpStream stream(static_cast<std::intptr_t>(*socket));
  KORVI_TRY(set_blocking(*socket, false));
  if (::connect(*socket, native(address), static_cast<int>(address.size())) != 0) {
    const int code = ::WSAGetLastError();
    // WSAEWOULDBLOCK means the connect is under way; any other code is a real failure.
    if (code != WSAEWOULDBLOCK) return fail(socket_error("connect", code));
    KORVI_TRY(finish_connect(*socket, timeout));
  }
  KORVI_TRY(set_blocking(*socket, true));
  return stream;
}

// A plain blocking connect, bounded only by the system's own connect time-out.
Result<TcpStream> TcpStream::connect(const SocketAddress& address) {
  auto socket = open_socket(address);
  if (!socket) return fail(socket.error());
  TcpStream stream(static_cast<std::intptr_t>(*socket));
  if (::connect(*socket, native(address), static_cast<int>(address.size())) != 0) {
    return fail(last_socket_error("connect"));
  }
  return stream;
}

Status TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(handle_, SO_RCVTIMEO, timeout);
}

Status TcpStream::set_write_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(handle_, SO_SNDTIMEO, timeout);
}

// send may take fewer bytes than offered, so the loop drops what was sent and retries. Each call
// is capped at 2^30 bytes to fit an int; for example, 3 GiB goes out in at least three calls.
Status TcpStream::send_all(std::string_view bytes) {
  if (!is_open()) return fail("connection is closed");
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int sent = ::send(socket_of(handle_), bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) {
      const int code = ::WSAGetLastError();
      // This is the time-out set by set_write_timeout expiring.
      if (is_timeout(code)) return fail("send: timed out");
      return fail(socket_error("send", code));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

// A single recv that returns what has arrived, possibly less than the buffer holds. 0 means the
// peer closed the connection in order, so callers loop for more.
Result<std::size_t> TcpStream::receive(std::span<char> buffer) {
  if (!is_open()) return fail("connection is closed");
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1u << 30));
  const int got = ::recv(socket_of(handle_), buffer.data(), want, 0);
  if (got >= 0) return static_cast<std::size_t>(got);
  const int code = ::WSAGetLastError();
  if (is_timeout(code)) return fail("receive: timed out");
  return fail(socket_error("receive", code));
}

Result<TcpListener> TcpListener::listen(const SocketAddress& address) {
  auto socket = open_socket(address);
  if (!socket) return fail(socket.error());
  // The port starts at 0 and is filled in from getsockname once the socket is bound. This gives
  // the real port when the address asked for port 0 and the system chose one.
  TcpListener listener(static_cast<std::intptr_t>(*socket), 0);
  // No other socket may bind the same port meanwhile (Windows lets SO_REUSEADDR take it over).
  const BOOL on = TRUE;
  ::setsockopt(*socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (::bind(*socket, native(address), static_cast<int>(address.size())) != 0) {
    return fail(last_socket_error("bind " + address.to_string()));
  }
  // SOMAXCONN lets the system pick the largest backlog it allows.
  if (::listen(*socket, SOMAXCONN) != 0) return fail(last_socket_error("listen"));
  SocketAddress bound;
  int length = static_cast<int>(SocketAddress::kCapacity);
  if (::getsockname(*socket, reinterpret_cast<sockaddr*>(bound.data()), &length) != 0) {
    return fail(last_socket_error("getsockname"));
  }
  bound.set_size(static_cast<std::size_t>(length));
  listener.port_ = bound.port();
  return listener;
}

// select is used first so that accept runs only once a connection is waiting, which bounds the
// wait by `timeout`.
Result<TcpStream> TcpListener::accept(std::chrono::milliseconds timeout) {
  if (handle_ == -1) return fail("listener is closed");
  auto ready = wait_ready(socket_of(handle_), false, timeout);
  if (!ready) return fail(ready.error());
  if (!*ready) return fail("accept: timed out");
  const SOCKET socket = ::accept(socket_of(handle_), nullptr, nullptr);
  if (socket == INVALID_SOCKET) return fail(last_socket_error("accept"));
  TcpStream stream(static_cast<std::intptr_t>(socket));
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  return stream;
}

}  // namespace korvi::platform::os
