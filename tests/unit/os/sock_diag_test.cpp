// The reading of the kernel's socket-diagnostics replies stays inside the datagram that came,
// whatever lengths its parts claim.
#include "platform/os/posix/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/tcp.h"

namespace korvi::platform::os::posix {
namespace {

constexpr std::uint16_t kPort = 30999;

// Datagram bytes, aligned as netlink headers are, with room behind what is handed over so
// that a reader that runs past its end finds parts there.
class Reply {
 public:
  Reply() : words_(16384, 0) {}
  // A listener's part at the end, whose header claims `length` (the whole message by default).
  void listener(std::uint64_t inode, std::uint32_t length = 0) {
    nlmsghdr header{};
    header.nlmsg_len = length ? length : NLMSG_LENGTH(sizeof(inet_diag_msg));
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    inet_diag_msg message{};
    message.idiag_family = AF_INET;
    message.idiag_state = 10;  // TCP_LISTEN
    message.id.idiag_sport = htons(kPort);
    message.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    message.idiag_inode = static_cast<std::uint32_t>(inode);
    std::memcpy(bytes() + end_, &header, sizeof header);
    std::memcpy(bytes() + end_ + NLMSG_HDRLEN, &message, sizeof message);
    end_ += NLMSG_ALIGN(header.nlmsg_len);
  }
  void done() {
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    header.nlmsg_type = NLMSG_DONE;
    std::memcpy(bytes() + end_, &header, sizeof header);
    end_ += NLMSG_ALIGN(header.nlmsg_len);
  }
  [[nodiscard]] std::size_t end() const { return end_; }
  [[nodiscard]] std::span<const char> first(std::size_t size) const {
    return {reinterpret_cast<const char*>(words_.data()), size};
  }

 private:
  char* bytes() { return reinterpret_cast<char*>(words_.data()); }
  std::vector<std::uint32_t> words_;
  std::size_t end_ = 0;
};

std::vector<std::uint64_t> inodes(const std::vector<ListeningSocket>& listed) {
  std::vector<std::uint64_t> out;
  for (const auto& listener : listed) out.push_back(listener.id.inode);
  return out;
}

TEST(SockDiagReply, ReadsOnlyWholePartsInsideTheDatagram) {
  const std::size_t whole = NLMSG_LENGTH(sizeof(inet_diag_msg));
  struct Case {
    const char* what;
    // Bytes handed over after the first part; none: every part written, to the end.
    std::optional<std::size_t> after_first;
    bool last_unpadded;
    std::vector<std::uint64_t> listed;
    DiagReply reply;
  };
  const Case cases[] = {
      {"whole parts, then the end", std::nullopt, false, {1, 2, 3}, DiagReply::Done},
      // The last part handed over is one byte longer than a whole message, so its padding
      // lies past the datagram: a count that wraps would go on into the bytes behind it.
      {"a last part whose length is not a multiple of 4", whole + 1, true, {1, 2}, DiagReply::More},
      {"a part cut off by the datagram's end", whole - 30, false, {1}, DiagReply::Refused},
      {"bytes left over that hold no header", 7, false, {1}, DiagReply::Refused},
  };
  for (const Case& c : cases) {
    Reply reply;
    reply.listener(1);
    const std::size_t first = reply.end();
    reply.listener(2, c.last_unpadded ? static_cast<std::uint32_t>(whole + 1) : 0);
    // Behind the datagram, where it is cut short: what a reader that runs on would take for
    // more of the dump.
    reply.listener(3);
    reply.done();
    std::vector<ListeningSocket> out;
    const std::size_t size = c.after_first ? first + *c.after_first : reply.end();
    EXPECT_EQ(read_diag_datagram(reply.first(size), kPort, out), c.reply) << c.what;
    EXPECT_EQ(inodes(out), c.listed) << c.what;
  }
}

// Both forms of the request list the same sockets, with what tells them apart.
TEST(SockDiagRequest, BothFormsListEveryListenerOnThePortWithItsIdentityAndFlags) {
  auto ipv4 = TcpListener::listen_loopback();
  ASSERT_TRUE(ipv4) << ipv4.error();
  const std::uint16_t port = ipv4->port();
  auto address = resolve_first("::1", port);
  ASSERT_TRUE(address) << address.error();
  auto ipv6 = TcpListener::listen(*address);
  ASSERT_TRUE(ipv6) << ipv6.error();
  // A listener on another port is no answer.
  auto other = TcpListener::listen_loopback();
  ASSERT_TRUE(other) << other.error();

  const auto key = [](const ListeningSocket& l) {
    return std::tuple(l.ipv6, l.ipv6_only, l.address, l.port, l.id.inode, l.id.cookie);
  };
  std::vector<std::vector<decltype(key(ListeningSocket{}))>> listed;
  for (const DiagForm form : {DiagForm::BothFamilies, DiagForm::EachFamily}) {
    auto found = diagnosed_listeners(port, form);
    ASSERT_TRUE(found);
    std::vector<decltype(key(ListeningSocket{}))> keys;
    for (const auto& listener : *found) {
      EXPECT_TRUE(listener.id.known());
      EXPECT_NE(listener.id.cookie, 0u);
      keys.push_back(key(listener));
    }
    std::sort(keys.begin(), keys.end());
    listed.push_back(std::move(keys));
  }
  ASSERT_EQ(listed[0].size(), 2u);
  EXPECT_EQ(listed[0], listed[1]);
  // In that order the IPv4 one comes first; the IPv6 one is IPv6-only, as the system makes one on [::1].
  EXPECT_EQ(std::get<0>(listed[0][1]), true);
  EXPECT_EQ(std::get<1>(listed[0][1]), true);
  EXPECT_EQ(std::get<0>(listed[0][0]), false);
}

}  // namespace
}  // namespace korvi::platform::os::posix
