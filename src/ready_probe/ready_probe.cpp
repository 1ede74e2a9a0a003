/*
 * Polls a freshly started local server until it answers HTTP. wait_until_ready loops through four
 * steps: it asks whether the child has ended, makes one attempt, checks the deadline, and pauses
 * 300 ms. attempt resolves the host, connects, asks listener_is_ours while the connection is open,
 * sends a GET and reads once. The Process overload builds the two callbacks from the child's
 * non-blocking exit state and from a lookup of the child's process tree.
 */
#include "ready_probe/ready_probe.h"

#include <array>
#include <chrono>
#include <thread>

#include "platform/os/listeners.h"
#include "platform/os/tcp.h"

namespace korvi {
namespace {

namespace os = platform::os;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The worst case for one attempt is 2 s to connect, plus up to 2 s to write and 2 s to read, which
// gives the roughly 6 s overrun past the deadline.
constexpr auto kConnectTimeout = 2s;
constexpr auto kIoTimeout = 2s;
// Only the first five bytes are compared, so a short buffer is enough.
constexpr std::size_t kLargestRead = 16;
constexpr std::string_view kStatusPrefix = "HTTP/";
constexpr auto kPause = 300ms;

// One connection, one request, one read: ready when the first bytes read open a status line.
bool attempt(const std::string& host, std::uint16_t port, const ListenerIsOurs& listener_is_ours) {
  auto address = os::resolve_first(host, port);
  if (!address) return false;
  auto stream = os::TcpStream::connect(*address, kConnectTimeout);
  if (!stream) return false;
  // Asked while our connection is open, so the listener that took it is still there.
  if (!listener_is_ours(*address)) return false;
  // Without its time-outs the attempt can still end, only later; nothing to report.
  (void)stream->set_read_timeout(kIoTimeout);
  (void)stream->set_write_timeout(kIoTimeout);
  const std::string request = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (!stream->send_all(request)) return false;
  std::array<char, kLargestRead> buffer{};
  auto got = stream->receive(buffer);
  // A first read shorter than "HTTP/" counts as not ready, even if the rest would have come in a
  // later read.
  if (!got || *got < kStatusPrefix.size()) return false;
  return std::string_view(buffer.data(), kStatusPrefix.size()) == kStatusPrefix;
}

bool address_held_by_tree(const os::SocketAddress& address, os::ProcessId root) {
  const auto owned = os::listeners_owned_by_tree(address, root);
  // A lookup that fails counts the same as a listener that is not the child's.
  return owned && *owned;
}

Clock::time_point deadline_after(std::uint64_t timeout_ms) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // This saturates instead of overflowing. A timeout_ms too large to add to now, such as
  // UINT64_MAX, yields time_point::max, so the wait never times out.
  if (timeout_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

std::string probe_host(std::string_view host) {
  if (host == "0.0.0.0" || host == "::") return "127.0.0.1";
  return std::string(host);
}

ReadyOutcome wait_until_ready(const ChildEnded& child_ended, const ListenerIsOurs& listener_is_ours,
                              std::string_view host, std::uint16_t port, std::uint64_t timeout_ms) {
  const std::string target = probe_host(host);
  const auto deadline = deadline_after(timeout_ms);
  for (;;) {
    // The child is checked before every attempt, so a child that has ended reports Exited rather
    // than TimedOut.
    if (child_ended()) return ReadyOutcome::Exited;
    if (attempt(target, port, listener_is_ours)) return ReadyOutcome::Ready;
    // The deadline is checked only after a failed attempt, so timeout_ms 0 still makes one
    // attempt.
    if (Clock::now() >= deadline) return ReadyOutcome::TimedOut;
    std::this_thread::sleep_for(kPause);
  }
}

ReadyOutcome wait_until_ready(platform::os::Process& child, std::string_view host,
                              std::uint16_t port, std::uint64_t timeout_ms) {
  const ChildEnded ended = [&child] {
    const auto state = child.try_wait();
    // An error from try_wait, or no exit status yet, both count as still running.
    return state && state->has_value();
  };
  // The pid is captured by value, so the callback does not read child again.
  const ListenerIsOurs ours = [root = child.id()](const os::SocketAddress& address) {
    return address_held_by_tree(address, root);
  };
  return wait_until_ready(ended, ours, host, port, timeout_ms);
}

}  // namespace korvi
