/*
 * Fetches the server's credential over a fresh loopback TCP connection and mirrors it into the
 * store. pull_credential sends one request and reads until the server closes the connection.
 * credential_of then splits head from body, checks the status line and reads the "credential"
 * member. sync_credential stores that value, or clears the store when none comes.
 */
#include "credential_sync/credential_sync.h"

#include <charconv>
#include <chrono>
#include <vector>

#include "credential_store/credential_store.h"
#include "platform/os/tcp.h"
#include "platform/os/text.h"

namespace korvi {
namespace {

namespace os = platform::os;

constexpr std::chrono::seconds kIoTimeout{5};
// Far beyond any real reply; a server that never stops sending must not exhaust memory.
constexpr std::size_t kLargestReply = 16 * 1024 * 1024;

// "Connection: close" makes the server end the connection after its reply, and that end is what
// read_reply waits for.
std::string request_for(std::uint16_t port, std::string_view token) {
  return "GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + std::string(token) +
         "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
}

// Everything the server sends until it closes the connection, as valid UTF-8.
Result<std::string> read_reply(os::TcpStream& stream) {
  std::string reply;
  std::vector<char> buffer(8192);
  for (;;) {
    auto got = stream.receive(buffer);
    if (!got) return fail(got.error());
    // A receive of zero bytes means the peer closed the connection; a failed receive fails the
    // whole read.
    if (*got == 0) break;
    // The size is checked before appending, so the reply never grows past 16 MiB.
    if (reply.size() + *got > kLargestReply) return fail("reply too long");
    reply.append(buffer.data(), *got);
  }
  // The reply is validated here because char_length and words_of rely on valid UTF-8.
  if (!os::is_valid_utf8(reply)) return fail("reply is not UTF-8");
  return reply;
}

// Gives the byte count of a UTF-8 sequence from its lead byte; for example, 0xE3 gives 3. words_of
// steps only by these lengths, so in valid text it lands on lead bytes alone.
std::size_t char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// The words of valid UTF-8 text, separated by runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  text = os::trim_whitespace(text);
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size()) {
      const std::size_t length = char_length(static_cast<unsigned char>(text[end]));
      // A character counts as white space when trimming it alone leaves nothing. For example,
      // "HTTP/1.1  200 OK" gives three words.
      if (os::trim_whitespace(text.substr(end, length)).empty()) break;
      end += length;
    }
    words.push_back(text.substr(0, end));
    text = os::trim_whitespace(text.substr(end));
  }
  return words;
}

// The status code: the second word of the first line, decimal digits after an optional "+",
// at most 65535.
std::optional<unsigned> status_of(std::string_view head) {
  if (head.empty()) return std::nullopt;
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto words = words_of(line);
  if (words.size() < 2) return std::nullopt;
  std::string_view code = words[1];
  // Example: "HTTP/1.1 +204 No Content" yields 204. "-1", "2a" and "70000" yield none, and an
  // overflow reported by from_chars is rejected as well.
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty() || code.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (error != std::errc() || end != code.data() + code.size() || value > 65535) return std::nullopt;
  return value;
}

Result<std::optional<std::string>> credential_of(std::string_view reply) {
  const std::size_t split = reply.find("\r\n\r\n");
  const std::string_view head = reply.substr(0, split);
  // Without a blank line, the whole reply is the head and the body is empty.
  const std::string_view body = split == std::string_view::npos ? std::string_view() : reply.substr(split + 4);

  const auto status = status_of(head);
  if (!status) return fail("响应缺少状态行");
  // A 401 gets its own text; any other status outside 200–299 reports the number.
  if (*status == 401) return fail("凭据端点拒绝了壳 token");
  if (*status < 200 || *status > 299) return fail("凭据端点返回 " + std::to_string(*status));

  const auto parsed = platform::parse_json(body);
  if (!parsed) return fail("凭据端点响应不是 JSON");
  const platform::Json& document = *parsed;
  // A body that is not an object, lacks a string "credential", or holds only white space there
  // means no credential. sync_credential then clears the store.
  if (!document.is_object()) return std::optional<std::string>();
  const auto member = document.find("credential");
  if (member == document.end() || !member->is_string()) return std::optional<std::string>();
  const std::string_view trimmed = os::trim_whitespace(member->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trimmed));
}

}  // namespace

Result<std::optional<std::string>> pull_credential(std::uint16_t port, std::string_view token) {
  auto address = os::resolve_first("127.0.0.1", port);
  // Address resolution and connection failures give the same text.
  if (!address) return fail("无法连接本地 server");
  auto stream = os::TcpStream::connect(*address);
  if (!stream) return fail("无法连接本地 server");
  // Without the time-outs the exchange still works, it only may wait longer.
  (void)stream->set_read_timeout(kIoTimeout);
  (void)stream->set_write_timeout(kIoTimeout);
  if (!stream->send_all(request_for(port, token))) return fail("发送凭据请求失败");
  auto reply = read_reply(*stream);
  if (!reply) return fail("读取凭据响应失败");
  stream->close();
  return credential_of(*reply);
}

Result<platform::Json> sync_credential(std::optional<std::uint16_t> port, std::string_view token) {
  if (!port) return fail(std::string(kServerNotReady));
  auto credential = pull_credential(*port, token);
  if (!credential) return fail(std::move(credential).error());
  // A failed pull has already returned before this point, leaving the store untouched.
  if (*credential) {
    KORVI_TRY(keychain_store(**credential));
    return platform::Json(true);
  }
  KORVI_TRY(keychain_clear());
  return platform::Json(false);
}

}  // namespace korvi
