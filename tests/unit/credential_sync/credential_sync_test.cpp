/*
 * Tests sync_credential, which fetches the credential from the local server over HTTP with a
 * bearer token and then stores, clears or keeps the keychain entry based on the reply. Each case
 * starts a LocalServer that sends a canned reply. It then compares the result with the expected
 * text and checks what the keychain holds, starting from kPrevious. A result of true means a
 * credential was stored, false means the entry was cleared, and an error leaves the entry as it
 * was. Further tests pin the exact request text, the five-second read limit, and the not-ready and
 * cannot-connect errors.
 */
#include "credential_sync/credential_sync.h"

#include <gtest/gtest.h>

#include <chrono>

#include "credential_store/credential_store.h"
#include "tests/support/keyring_guard.h"
#include "tests/support/local_server.h"

namespace korvi {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::Json;
using testing::LocalServer;
namespace os = platform::os;

// Sent verbatim as the bearer token, which SendsExactlyTheCredentialRequest checks.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPrevious = "previous credential";
// Expected for every reply whose body is not exactly one JSON document.
constexpr const char* kNoJson = "error: 凭据端点响应不是 JSON";

// Arrays nested `depth` levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Answers the connection with the fixed reply text and ignores any send error.
LocalServer::Handler replying(std::string reply) {
  return [reply](os::TcpStream& peer) { (void)peer.send_all(reply); };
}

// The response has no Content-Length, so the body runs until the server closes the connection.
std::string ok_with(std::string_view body) { return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body); }

// Turns a result into the same form as Case::expected: dumped JSON, or "error: " followed by the
// text.
std::string describe(const Result<Json>& reply) { return reply ? reply->dump() : "error: " + reply.error(); }

class CredentialSync : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVI_REQUIRE_TEST_KEYRING("keyring");
    ASSERT_TRUE(keychain_store(kPrevious));
  }
  // A failed load shows up as the text "(load failed)", which no case expects, and an absent entry
  // shows up as nullopt.
  static std::optional<std::string> stored() { return keychain_load().value_or("(load failed)"); }
};

// What the store holds after a case.
enum class After { Stored, Cleared, Untouched };

struct Case {
  const char* name;
  std::string reply;
  std::string expected;  // JSON text of the reply, or "error: " and the text
  After after;
  // Only read when after is Stored.
  std::string stored = {};
};

TEST_F(CredentialSync, RepliesDecideBetweenStoreClearAndFailure) {
  // The cases cover four groups. The first is trimming of ASCII and Unicode blanks. The second is
  // credentials that are missing, blank or not strings, which clear the entry. The third is
  // non-2xx codes, which are errors. The fourth is the status-line parser: it skips extra blanks
  // and accepts one plus sign, so "HTTP/1.1  +200" reads as 200, but it rejects 65536, negatives,
  // "+" alone and "++200". Limits on size, depth and content follow.
  const std::vector<Case> cases = {
      {"trimmed credential", ok_with(R"({"credential":"  abc  "})"), "true", After::Stored, "abc"},
      {"unicode blanks trimmed", ok_with("{\"credential\":\"\xE3\x80\x80" "abc\\n\"}"), "true", After::Stored, "abc"},
      {"other members ignored", ok_with(R"({"user":1,"credential":"k-2"})"), "true", After::Stored, "k-2"},
      {"white space around body", ok_with(" \r\n{\"credential\":\"w\"}\n "), "true", After::Stored, "w"},
      {"empty string", ok_with(R"({"credential":""})"), "false", After::Cleared},
      {"blank string", ok_with(R"({"credential":"   "})"), "false", After::Cleared},
      {"null", ok_with(R"({"credential":null})"), "false", After::Cleared},
      {"number", ok_with(R"({"credential":42})"), "false", After::Cleared},
      {"empty object", ok_with("{}"), "false", After::Cleared},
      {"empty array", ok_with("[]"), "false", After::Cleared},
      {"bare string", ok_with(R"("abc")"), "false", After::Cleared},
      {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", "error: 凭据端点响应不是 JSON", After::Untouched},
      {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n{}", "error: 凭据端点拒绝了壳 token", After::Untouched},
      {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n{}", "error: 凭据端点返回 500", After::Untouched},
      {"302", "HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", "error: 凭据端点返回 302", After::Untouched},
      {"199", "HTTP/1.1 199 Odd\r\n\r\n{}", "error: 凭据端点返回 199", After::Untouched},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n{\"credential\":\"abc\"}\r\n0\r\n\r\n",
       "error: 凭据端点响应不是 JSON", After::Untouched},
      {"text after the document", ok_with(R"({"credential":"a"} x)"), "error: 凭据端点响应不是 JSON", After::Untouched},
      {"two blanks and a plus", "HTTP/1.1  +200 OK\r\n\r\n{\"credential\":\"plus\"}", "true", After::Stored, "plus"},
      {"ideographic space", "HTTP/1.1\xE3\x80\x80" "200 OK\r\n\r\n{}", "false", After::Cleared},
      {"no separator", "HTTP/1.1 200 OK\r\n", "error: 凭据端点响应不是 JSON", After::Untouched},
      {"nothing at all", "", "error: 响应缺少状态行", After::Untouched},
      {"no second word", "HTTP/1.1\r\n\r\n{}", "error: 响应缺少状态行", After::Untouched},
      {"leading blank line", "\r\nHTTP/1.1 200 OK\r\n\r\n{}", "error: 响应缺少状态行", After::Untouched},
      {"code not a number", "HTTP/1.1 OK 200\r\n\r\n{}", "error: 响应缺少状态行", After::Untouched},
      {"code above 65535", "HTTP/1.1 65536\r\n\r\n{}", "error: 响应缺少状态行", After::Untouched},
      {"negative code", "HTTP/1.1 -200\r\n\r\n{}", "error: 响应缺少状态行", After::Untouched},
      {"lone plus", "HTTP/1.1 +\r\n\r\n{}", "error: 响应缺少状态行", After::Untouched},
      {"two plus signs", "HTTP/1.1 ++200\r\n\r\n{}", "error: 响应缺少状态行", After::Untouched},
      {"not UTF-8", ok_with("{\"credential\":\"\xff\"}"), "error: 读取凭据响应失败", After::Untouched},
      {"reply beyond 16 MiB", ok_with(std::string(16 * 1024 * 1024, ' ') + "{}"), "error: 读取凭据响应失败",
       After::Untouched},
      // The body is the document exactly: no mark before it, nothing after it, not even NUL.
      {"byte-order mark", ok_with("\xEF\xBB\xBF{\"credential\":\"bom\"}"), kNoJson, After::Untouched},
      {"NUL after the document", ok_with("{\"credential\":\"x\"}\0garbage"s), kNoJson,
       After::Untouched},
      {"NUL alone after the document", ok_with("{\"credential\":\"x\"}\0"s), kNoJson,
       After::Untouched},
      {"nested as deep as read", ok_with(nested(platform::kJsonDepthLimit)), "false", After::Cleared},
      {"nested one level deeper", ok_with(nested(platform::kJsonDepthLimit + 1)), kNoJson, After::Untouched},
      {"nested arrays filling the reply", ok_with(nested(8 * 1024 * 1024 - 64)), kNoJson, After::Untouched},
      // The server receives the credential in its environment, which ends a text at NUL.
      {"credential holding NUL", ok_with(R"({"credential":"a\u0000b"})"),
       "error: 写入 keychain 失败: Credential holds U+0000, which the server's environment cannot carry",
       After::Untouched},
      {"too long for the store", ok_with("{\"credential\":\"" + std::string(1281, 'z') + "\"}"),
       "error: 写入 keychain 失败: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars",
       After::Untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is reset before every case, so Untouched cannot be mistaken for a value left by an
    // earlier case.
    ASSERT_TRUE(keychain_store(kPrevious));
    // Each case gets its own server and port, which close at the end of the iteration.
    LocalServer server(replying(c.reply));
    EXPECT_EQ(describe(sync_credential(server.port(), kToken)), c.expected);
    switch (c.after) {
      case After::Stored: EXPECT_EQ(stored(), c.stored); break;
      case After::Cleared: EXPECT_EQ(stored(), std::nullopt); break;
      case After::Untouched: EXPECT_EQ(stored(), kPrevious); break;
    }
  }
}

TEST_F(CredentialSync, SendsExactlyTheCredentialRequest) {
  LocalServer server(replying(ok_with(R"({"credential":"x"})")));
  ASSERT_EQ(describe(sync_credential(server.port(), kToken)), "true");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Any change in header order, spelling or line endings fails this exact comparison.
  EXPECT_EQ(requests[0], "GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nAuthorization: Bearer " + std::string(kToken) +
                             "\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST_F(CredentialSync, ServerThatKeepsTheConnectionOpenFailsAfterFiveSeconds) {
  LocalServer server([](os::TcpStream& peer) {
    (void)peer.send_all(ok_with(R"({"credential":"late"})"));
    // The reply is complete but the connection never closes, so the client keeps reading until its
    // limit. The bounds allow for 100 ms early and up to two seconds late.
    LocalServer::wait_for_close(peer);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(sync_credential(server.port(), kToken)), "error: 读取凭据响应失败");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 7s);
  EXPECT_EQ(stored(), kPrevious);
}

TEST_F(CredentialSync, NoRecordedPortMeansNotReady) {
  // nullopt means no server port has been recorded yet, so no connection is attempted and the
  // store is left alone.
  EXPECT_EQ(describe(sync_credential(std::nullopt, kToken)), "error: server 尚未就绪");
  EXPECT_EQ(stored(), kPrevious);
}

TEST_F(CredentialSync, NothingListeningCannotConnect) {
  std::uint16_t port = 0;
  {
    auto listener = os::TcpListener::listen_loopback();
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  EXPECT_EQ(describe(sync_credential(port, kToken)), "error: 无法连接本地 server");
  EXPECT_EQ(stored(), kPrevious);
}

}  // namespace
}  // namespace korvi
