#include "platform/os/listeners.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/os/posix/process_tree.h"

namespace korvi::platform::os {
namespace {

using Address16 = std::array<unsigned char, 16>;

// An address as 16 bytes: IPv4 in its IPv6-mapped form, so that both tables compare alike.
struct Endpoint {
  Address16 bytes{};
  std::uint16_t port = 0;
};

constexpr Address16 kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

Endpoint endpoint_of(const SocketAddress& address) {
  Endpoint endpoint;
  endpoint.port = address.port();
  const auto* raw = reinterpret_cast<const sockaddr*>(address.data());
  if (raw->sa_family == AF_INET) {
    endpoint.bytes = kMappedPrefix;
    std::memcpy(endpoint.bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(raw)->sin_addr, 4);
  } else {
    std::memcpy(endpoint.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr, 16);
  }
  return endpoint;
}

bool is_wildcard(const Address16& bytes) {
  Address16 mapped_any = kMappedPrefix;
  return bytes == Address16{} || bytes == mapped_any;
}

// The kernel writes each 32-bit word of an address as the hexadecimal of its value in memory,
// so the bytes come back by reading each word and storing it natively.
bool parse_address(std::string_view hex, Address16& bytes) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  bytes = hex.size() == 8 ? kMappedPrefix : Address16{};
  const std::size_t offset = hex.size() == 8 ? 12 : 0;
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    std::uint32_t value = 0;
    const char* begin = hex.data() + word * 8;
    const auto parsed = std::from_chars(begin, begin + 8, value, 16);
    if (parsed.ec != std::errc() || parsed.ptr != begin + 8) return false;
    std::memcpy(bytes.data() + offset + word * 4, &value, 4);
  }
  return true;
}

// Calls `each`(address, port, inode) for every listener in one table (/proc/net/tcp or tcp6);
// false when the table cannot be read.
template <class Each>
bool for_each_listener(const char* table, Each each) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    constexpr std::string_view kListen = "0A";
    if (state != kListen) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    Address16 address{};
    unsigned port = 0;
    const std::string_view port_text = std::string_view(local).substr(colon + 1);
    const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16);
    if (parsed.ec != std::errc() || !parse_address(std::string_view(local).substr(0, colon), address)) continue;
    unsigned long number = 0;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), number).ec != std::errc()) continue;
    each(address, port, number);
  }
  return true;
}

// Socket inodes of the listeners in one table that a connection to `target` can reach.
bool collect_listeners(const char* table, const Endpoint& target, std::set<unsigned long>& inodes) {
  return for_each_listener(table, [&](const Address16& address, unsigned port, unsigned long inode) {
    if (port == target.port && (address == target.bytes || is_wildcard(address))) inodes.insert(inode);
  });
}

// The socket inodes among the open descriptors of one process.
void collect_open_sockets(pid_t pid, std::set<unsigned long>& inodes) {
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return;
  constexpr std::string_view kPrefix = "socket:[";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = dir_path + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0) continue;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
    const std::string_view digits = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    unsigned long number = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec == std::errc()) {
      inodes.insert(number);
    }
  }
  ::closedir(dir);
}

}  // namespace

Result<bool> listeners_owned_by_tree(const SocketAddress& address, ProcessId root) {
  if (address.size() == 0) return fail("no socket address");
  const Endpoint target = endpoint_of(address);
  std::set<unsigned long> listeners;
  const bool v4 = collect_listeners("/proc/net/tcp", target, listeners);
  const bool v6 = collect_listeners("/proc/net/tcp6", target, listeners);
  if (!v4 && !v6) return fail("the system's table of TCP sockets cannot be read");
  if (listeners.empty()) return false;
  std::set<unsigned long> ours;
  for (const pid_t pid : posix::process_tree(static_cast<pid_t>(root))) collect_open_sockets(pid, ours);
  for (const unsigned long inode : listeners) {
    if (!ours.contains(inode)) return false;
  }
  return true;
}

Result<bool> any_listener_on_port(std::uint16_t port) {
  bool found = false;
  const auto note = [&](const Address16&, unsigned listening, unsigned long) { found = found || listening == port; };
  const bool v4 = for_each_listener("/proc/net/tcp", note);
  const bool v6 = for_each_listener("/proc/net/tcp6", note);
  if (!v4 && !v6) return fail("the system's table of TCP sockets cannot be read");
  return found;
}

}  // namespace korvi::platform::os
