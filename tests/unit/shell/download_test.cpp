/*
 * Tests which downloads are saved. download_allowed takes a request and the running server's
 * origin. It saves only when the source is the webview itself, the document is on exactly that
 * origin (same host text and port), and the target is on that origin or a blob made by it.
 * download_handler builds a hook over a shared OriginCell and reads whatever server is recorded
 * there at each call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/os/process.h"
#include "platform/os/tcp.h"

#include "main/navigation.h"

namespace korvi {
namespace {

using platform::DownloadRequest;
using platform::DownloadSource;

// Every case in the first test is judged against this one origin.
constexpr const char* kServer = "http://127.0.0.1:4312";

struct DownloadCase {
  const char* name;
  const char* url;
  const char* document_url;
  DownloadSource source;
  bool saved;
};

TEST(DownloadPolicy, OnlyTheServersOwnDocumentsSave) {
  const DownloadCase cases[] = {
      {"the server page's own file", "http://127.0.0.1:4312/export/a.csv", "http://127.0.0.1:4312/app", DownloadSource::WebView, true},
      {"a blob the server page made", "blob:http://127.0.0.1:4312/0b9f", "http://127.0.0.1:4312/", DownloadSource::WebView, true},
      {"a frame's own load, even of the server", "http://127.0.0.1:4312/export/a.csv", "http://127.0.0.1:4312/", DownloadSource::Frame, false},
      {"an outside address from the server page", "https://example.com/a.desktop", "http://127.0.0.1:4312/", DownloadSource::WebView, false},
      {"a blob of an outside frame", "blob:https://example.com/0b9f", "http://127.0.0.1:4312/", DownloadSource::WebView, false},
      {"a data address, whoever made it", "data:text/plain,x", "http://127.0.0.1:4312/", DownloadSource::WebView, false},
      {"a pane on an outside page", "http://127.0.0.1:4312/export/a.csv", "https://example.com/", DownloadSource::WebView, false},
      {"a pane that has shown no document", "https://example.com/a.desktop", "", DownloadSource::WebView, false},
      {"the server under another name", "http://localhost:4312/a.csv", "http://localhost:4312/", DownloadSource::WebView, false},
      {"another loopback port", "http://127.0.0.1:4313/a.csv", "http://127.0.0.1:4312/", DownloadSource::WebView, false},
      {"the start page", "korvi://localhost/a.csv", "korvi://localhost/index.html", DownloadSource::WebView, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_allowed(DownloadRequest{c.url, c.document_url, c.source}, std::string(kServer)), c.saved) << c.name;
  }
}

// With no server origin, even a request that would otherwise match is refused.
TEST(DownloadPolicy, NothingSavesWithoutARunningServer) {
  EXPECT_FALSE(download_allowed(
      DownloadRequest{"http://127.0.0.1:4312/a.csv", "http://127.0.0.1:4312/", DownloadSource::WebView}, std::nullopt));
}

// The hook judges each download against the server recorded at that moment (whose hold on
// its port the trust tests cover).
TEST(DownloadPolicy, TheHookReadsTheServerRecordedAtEachDownload) {
  // A real loopback listener supplies a port for the recorded server. The hook is false before
  // recording, true after record_server_origin, and false again after forget_server_origin.
  auto listener = platform::os::TcpListener::listen_loopback();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = listener->port();
  const std::string origin_text = "http://127.0.0.1:" + std::to_string(port);
  auto origin = std::make_shared<OriginCell>();
  auto hook = download_handler(origin);
  const DownloadRequest request{origin_text + "/a.csv", origin_text + "/", DownloadSource::WebView};
  EXPECT_FALSE(hook(request));

  // forget_server_origin takes this server's ended flag, which is the shared atomic given here.
  const StartedServer server{origin_text, port, platform::os::current_process_id(),
                             std::make_shared<std::atomic<bool>>(false)};
  record_server_origin(*origin, origin_text, server);
  EXPECT_TRUE(hook(request));
  forget_server_origin(*origin, server.ended);
  EXPECT_FALSE(hook(request));
}

}  // namespace
}  // namespace korvi
