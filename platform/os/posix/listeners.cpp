#include "platform/os/listeners.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/os/posix/fd.h"
#include "platform/os/posix/process_tree.h"
#include "platform/os/posix/sock_diag.h"

namespace korvi::platform::os {

namespace posix {

DiagReply read_diag_datagram(std::span<const char> datagram, std::uint16_t port, std::vector<ListeningSocket>& out) {
  // Signed, as the macros expect: the last part's padding may lie past the datagram's end,
  // and an unsigned count would wrap there and take the bytes behind it for more parts.
  int remaining = static_cast<int>(datagram.size());
  const auto* part = reinterpret_cast<const nlmsghdr*>(datagram.data());
  for (; NLMSG_OK(part, remaining); part = NLMSG_NEXT(part, remaining)) {
    if (part->nlmsg_type == NLMSG_DONE) return DiagReply::Done;
    if (part->nlmsg_type == NLMSG_ERROR) return DiagReply::Refused;
    // A socket's part, as a reply to either form of the request.
    const bool socket_part = part->nlmsg_type == SOCK_DIAG_BY_FAMILY || part->nlmsg_type == TCPDIAG_GETSOCK;
    if (!socket_part || part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(part));
    ListeningSocket listener;
    listener.port = ntohs(socket->id.idiag_sport);
    listener.ipv6 = socket->idiag_family == AF_INET6;
    if (listener.ipv6) {
      std::memcpy(listener.address.data(), socket->id.idiag_src, 16);
    } else {
      listener.address = kIpv4MappedAny;
      std::memcpy(listener.address.data() + 12, socket->id.idiag_src, 4);
    }
    listener.id.inode = socket->idiag_inode;
    listener.id.cookie = static_cast<std::uint64_t>(socket->id.idiag_cookie[1]) << 32 | socket->id.idiag_cookie[0];
    // The attributes follow the message, each aligned to 4 bytes.
    auto left = static_cast<int>(part->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    const auto* attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(socket) +
                                                            NLMSG_ALIGN(sizeof(inet_diag_msg)));
    while (left >= static_cast<int>(sizeof(nlattr)) && attribute->nla_len >= sizeof(nlattr) &&
           attribute->nla_len <= left) {
      if (attribute->nla_type == INET_DIAG_SKV6ONLY && attribute->nla_len > sizeof(nlattr)) {
        listener.ipv6_only = *(reinterpret_cast<const unsigned char*>(attribute) + NLA_HDRLEN) != 0;
      }
      const int step = static_cast<int>(NLA_ALIGN(attribute->nla_len));
      left -= step;
      attribute = reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(attribute) + step);
    }
    // The filter already chose the port; a kernel that ignored it is answered all the same.
    if (listener.port == port) out.push_back(listener);
  }
  // The kernel sends whole parts only.
  return remaining > 0 ? DiagReply::Refused : DiagReply::More;
}

}  // namespace posix

namespace {

using Address16 = std::array<unsigned char, 16>;
using posix::Fd;

// A request for the listening TCP sockets on one port, chosen by the kernel with a byte-code
// filter on the local port. `Form` is the kernel's request of one family (inet_diag_req_v2)
// or its older form (inet_diag_req), which asks for both families in one pass over the
// kernel's table of listeners, and so costs half as much.
template <class Form>
struct DiagRequest {
  nlmsghdr header;
  Form request;
  nlattr filter_header;
  // port >= P, then port <= P: a socket that passes both is accepted (the program's length
  // reaches 0); a jump past its end by 4 rejects.
  inet_diag_bc_op program[4];
};

template <class Form>
DiagRequest<Form> diag_request(std::uint16_t type, std::uint16_t port) {
  DiagRequest<Form> message{};
  constexpr std::uint16_t kOp = sizeof(inet_diag_bc_op);
  constexpr std::uint16_t kLength = sizeof message.program;
  static_assert(sizeof(DiagRequest<Form>) == sizeof(nlmsghdr) + sizeof(Form) + sizeof(nlattr) + kLength);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.idiag_states = 1u << 10;  // TCP_LISTEN
  message.filter_header.nla_len = sizeof message.filter_header + kLength;
  message.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
  message.program[0] = {INET_DIAG_BC_S_GE, 2 * kOp, kLength + 4};
  message.program[1] = {0, 0, port};
  message.program[2] = {INET_DIAG_BC_S_LE, 2 * kOp, 2 * kOp + 4};
  message.program[3] = {0, 0, port};
  return message;
}

// The kernel's socket diagnostics, the interface `ss` reads: sends the request and reads the
// sockets of its reply, each with its address, inode, cookie and, for IPv6, whether it is
// IPv6-only. None when the kernel refuses the request (no such interface, not for us, or a
// reply it could not have sent). (The kernel's interface says "sport" for the local port, in
// the host's byte order.)
template <class Request>
std::optional<bool> diagnose(int netlink, const Request& message, std::uint16_t port,
                             std::vector<ListeningSocket>& out) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  // As large as the kernel ever makes one part of a dump.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t got = ::recv(netlink, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return std::nullopt;
    switch (posix::read_diag_datagram(std::span<const char>(buffer, static_cast<std::size_t>(got)), port, out)) {
      case posix::DiagReply::More: continue;
      case posix::DiagReply::Done: return true;
      case posix::DiagReply::Refused: return std::nullopt;
    }
  }
}

std::optional<Fd> diag_socket() {
  Fd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (netlink.get() < 0) return std::nullopt;
  return netlink;
}

}  // namespace

namespace posix {

std::optional<std::vector<ListeningSocket>> diagnosed_listeners(std::uint16_t port, DiagForm form) {
  // Each thread that asks keeps its socket: opening one costs a fifth of a request. One whose
  // request failed may still hold parts of that reply, and goes.
  thread_local std::optional<Fd> kept;
  if (!kept) kept = diag_socket();
  if (!kept) return std::nullopt;
  const int netlink = kept->get();
  std::vector<ListeningSocket> out;
  bool answered = true;
  if (form == DiagForm::BothFamilies) {
    answered = diagnose(netlink, diag_request<inet_diag_req>(TCPDIAG_GETSOCK, port), port, out).has_value();
  } else {
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
      auto message = diag_request<inet_diag_req_v2>(SOCK_DIAG_BY_FAMILY, port);
      message.request.sdiag_family = family;
      message.request.sdiag_protocol = IPPROTO_TCP;
      answered = answered && diagnose(netlink, message, port, out).has_value();
    }
  }
  if (!answered) {
    kept.reset();
    return std::nullopt;
  }
  return out;
}

}  // namespace posix

namespace {

// The kernel writes each 32-bit word of an address as the hexadecimal of its value in memory,
// so the bytes come back by reading each word and storing it natively.
bool parse_address(std::string_view hex, Address16& bytes) {
  if (hex.size() != 8 && hex.size() != 32) return false;
  bytes = hex.size() == 8 ? kIpv4MappedAny : Address16{};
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

// The listeners on `port` in one of the tables (/proc/net/tcp or tcp6), where the kernel
// refuses its diagnostics: they do not say whether an IPv6 socket is IPv6-only, nor give a
// cookie. False when the table cannot be read.
bool table_listeners(const char* table, bool ipv6, std::uint16_t port, std::vector<ListeningSocket>& out) {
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
    ListeningSocket listener;
    listener.ipv6 = ipv6;
    unsigned listening = 0;
    const std::string_view port_text = std::string_view(local).substr(colon + 1);
    const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), listening, 16);
    if (parsed.ec != std::errc() || listening != port) continue;
    if (!parse_address(std::string_view(local).substr(0, colon), listener.address)) continue;
    if (std::from_chars(inode.data(), inode.data() + inode.size(), listener.id.inode).ec != std::errc()) continue;
    listener.port = port;
    out.push_back(listener);
  }
  return true;
}

// The socket inodes among the open descriptors of one process.
void collect_open_sockets(pid_t pid, std::set<std::uint64_t>& inodes) {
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
    std::uint64_t number = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), number).ec == std::errc()) {
      inodes.insert(number);
    }
  }
  ::closedir(dir);
}

}  // namespace

Result<std::vector<ListeningSocket>> listeners_on_port(std::uint16_t port) {
  // A kernel without the older form of the request is asked for each family apart.
  if (auto diagnosed = posix::diagnosed_listeners(port, posix::DiagForm::BothFamilies)) return std::move(*diagnosed);
  if (auto diagnosed = posix::diagnosed_listeners(port, posix::DiagForm::EachFamily)) return std::move(*diagnosed);
  std::vector<ListeningSocket> out;
  const bool v4 = table_listeners("/proc/net/tcp", false, port, out);
  const bool v6 = table_listeners("/proc/net/tcp6", true, port, out);
  if (!v4 && !v6) return fail("the system's table of TCP sockets cannot be read");
  return out;
}

Result<std::vector<bool>> owned_by_tree(std::span<const ListeningSocket> listeners, ProcessId root) {
  std::vector<bool> owned(listeners.size(), false);
  if (listeners.empty()) return owned;
  // A socket is its process's through the descriptor that names its inode.
  std::set<std::uint64_t> ours;
  for (const pid_t pid : posix::process_tree(static_cast<pid_t>(root))) collect_open_sockets(pid, ours);
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    owned[i] = listeners[i].id.inode != 0 && ours.contains(listeners[i].id.inode);
  }
  return owned;
}

}  // namespace korvi::platform::os
