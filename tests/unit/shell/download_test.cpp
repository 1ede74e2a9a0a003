#include <gtest/gtest.h>

#include "main/navigation.h"

namespace korvi {
namespace {

using platform::DownloadRequest;
using platform::DownloadSource;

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

TEST(DownloadPolicy, NothingSavesWithoutARunningServer) {
  EXPECT_FALSE(download_allowed(
      DownloadRequest{"http://127.0.0.1:4312/a.csv", "http://127.0.0.1:4312/", DownloadSource::WebView}, std::nullopt));
}

TEST(DownloadPolicy, TheHookReadsTheOriginRecordedAtEachDownload) {
  auto origin = std::make_shared<OriginCell>();
  auto hook = download_handler(origin);
  const DownloadRequest request{"http://127.0.0.1:4312/a.csv", "http://127.0.0.1:4312/", DownloadSource::WebView};
  EXPECT_FALSE(hook(request));
  {
    std::lock_guard lock(origin->mutex);
    origin->value = kServer;
  }
  EXPECT_TRUE(hook(request));
  {
    std::lock_guard lock(origin->mutex);
    origin->value.reset();
  }
  EXPECT_FALSE(hook(request));
}

}  // namespace
}  // namespace korvi
