// Downloads of the web views: each is decided by the download hook of the web view that it
// came from, and one that may be saved never takes the place of an existing file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/app/download_name.h"
#include "platform/core/stderr.h"
#include "platform/gtk/internal.h"

namespace korvi::platform::gtk {

namespace {

constexpr const char* kRecordKey = "korvi-download";
// Names tried after the suggested one: "name (1).ext" up to this number.
constexpr int kMaxNameNumber = 9999;
// WebKit writes into the chosen path with this added until the download is complete.
constexpr std::string_view kPartialSuffix = ".wkdownload";
// The longest file name where the file system does not say (that of the usual ones).
constexpr std::size_t kDefaultNameMax = 255;

struct DownloadRecord {
  std::string url;
  // We called it off (and said so), or WebKit reported its failure: no line at its end.
  bool ended_early = false;
};

DownloadRecord* record_of(WebKitDownload* download) {
  return static_cast<DownloadRecord*>(g_object_get_data(G_OBJECT(download), kRecordKey));
}

DownloadRecord& attach_record(WebKitDownload* download, std::string url) {
  auto* record = new DownloadRecord{std::move(url)};
  g_object_set_data_full(G_OBJECT(download), kRecordKey, record,
                         [](gpointer data) { delete static_cast<DownloadRecord*>(data); });
  return *record;
}

// The desktop's download directory, else the home directory, as WebKit's own choice is.
std::string download_directory() {
  const char* directory = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return directory ? directory : g_get_home_dir();
}

// The name WebKit suggests (from the answer's headers or the address), with the directory
// separator replaced as WebKit's own choice does; fitting it gives one that is no file's a
// name.
std::string file_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  for (char& c : name) {
    if (c == G_DIR_SEPARATOR) c = '_';
  }
  return name;
}

// The longest name the directory's file system takes, less what may still be added to it:
// the number of a taken name and WebKit's suffix while it writes.
std::size_t name_budget(const std::string& directory) {
  const long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  const std::size_t limit = name_max > 0 ? static_cast<std::size_t>(name_max) : kDefaultNameMax;
  const std::size_t reserved = kPartialSuffix.size() + (" (" + std::to_string(kMaxNameNumber) + ")").size();
  return limit > reserved ? limit - reserved : 1;
}

// Whether something has the path (a link or anything else); an error other than its absence
// is no answer, and ends the search with its cause.
Result<bool> exists(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return fail("无法检查 " + path + ": " + g_strerror(errno));
}

// "name.ext", then "name (1).ext", "name (2).ext" and so on: the first path that is free,
// together with the file WebKit writes into until the download is complete. WebKit creates
// the file itself and fails rather than replace one made meanwhile. The error says why none
// was found.
Result<std::string> free_path(const std::string& directory, const std::string& suggested) {
  const std::string name = fit_file_name(suggested, name_budget(directory));
  for (int number = 0; number <= kMaxNameNumber; ++number) {
    const std::string candidate = number == 0 ? name : numbered_file_name(name, number);
    const std::string path = directory + G_DIR_SEPARATOR_S + candidate;
    auto taken = exists(path);
    if (taken && !*taken) taken = exists(path + std::string(kPartialSuffix));
    if (!taken) return fail(taken.error());
    if (!*taken) return path;
  }
  return fail(directory + " 中没有空闲的文件名");
}

// The length a finished download must have, as its answer announced it, or why there is
// none to hold it to. libsoup takes a connection closed early for the answer's end when the
// close falls between two chunks or the answer said "Connection: close", and WebKit reports
// the download finished: one with a length then falls short of it, but one without a length
// and one in a content coding (whose length is that of the coded body, not of what is
// saved) look whole.
Result<guint64> announced_length(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (!response) return fail("引擎未给出应答");
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  // An answer that is not HTTP's (a blob's) comes from the engine itself, which knows its length.
  if (!headers) return webkit_uri_response_get_content_length(response);
  if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return fail("应答未声明长度");
  const char* coding = soup_message_headers_get_one(headers, "Content-Encoding");
  if (coding && g_ascii_strcasecmp(coding, "identity") != 0) {
    return fail(std::string("应答经 ") + coding + " 编码，声明的是编码后的长度");
  }
  return static_cast<guint64>(soup_message_headers_get_content_length(headers));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadRecord* record = record_of(download);
  auto path = free_path(download_directory(), file_name(suggested));
  if (!path) {
    if (record) record->ended_early = true;
    write_stderr("[desktop] 下载失败: " + (record ? record->url : std::string()) + ": " + path.error() + "\n");
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, path->c_str());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
  DownloadRecord* record = record_of(download);
  if (!record || record->ended_early) return;
  record->ended_early = true;
  write_stderr("[desktop] 下载失败: " + record->url + ": " + (error ? error->message : "") + "\n");
}

void on_finished(WebKitDownload* download, gpointer) {
  DownloadRecord* record = record_of(download);
  if (!record || record->ended_early) return;
  const char* destination = webkit_download_get_destination(download);
  const std::string path = destination ? destination : "";
  const auto announced = announced_length(download);
  if (!announced) {
    // A piece would look the same as the whole file: the file stays, and the line says so.
    write_stderr("[desktop] 已保存下载（无法确认完整: " + announced.error() + "）: " + path + "\n");
    return;
  }
  const guint64 received = webkit_download_get_received_data_length(download);
  if (received != *announced) {
    std::string missing = "下载不完整: 收到 " + std::to_string(received) + " 字节，应答声明 " + std::to_string(*announced) + " 字节";
    // What came is a piece of the file, which nobody should take for the whole of it.
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      missing += "；无法删除 " + path + ": " + g_strerror(errno);
    }
    write_stderr("[desktop] 下载失败: " + record->url + ": " + missing + "\n");
    return;
  }
  write_stderr("[desktop] 已保存下载: " + path + "\n");
}

}  // namespace

void report_cancelled_download(const std::string& url) { write_stderr("[desktop] 已取消下载: " + url + "\n"); }

void cancel_download(WebKitDownload* download, const std::string& url) {
  attach_record(download, url).ended_early = true;
  report_cancelled_download(url);
  webkit_download_cancel(download);
}

void save_download(WebKitDownload* download, const std::string& url) {
  attach_record(download, url);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

}  // namespace korvi::platform::gtk
