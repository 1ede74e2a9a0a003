// Downloads of the web views: each is decided by the download hook of the web view that it
// came from, and one that may be saved never takes the place of an existing file.
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/gtk/internal.h"
#include "platform/core/stderr.h"

namespace korvi::platform::gtk {

namespace {

constexpr const char* kRecordKey = "korvi-download";
// Names tried after the suggested one: "name (1).ext" up to this number.
constexpr int kMaxNameNumber = 9999;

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
// separator replaced as WebKit's own choice does; a name that is no file's gets one.
std::string file_name(const char* suggested) {
  std::string name = suggested ? suggested : "";
  for (char& c : name) {
    if (c == G_DIR_SEPARATOR) c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

// Taken also when it cannot be looked at: only a name that is certainly free is used.
bool taken(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// "name.ext", then "name (1).ext", "name (2).ext" and so on: the first path that is free,
// together with the file WebKit writes into until the download is complete. WebKit creates
// the file itself and fails rather than replace one made meanwhile.
std::optional<std::string> free_path(const std::string& directory, const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  for (int number = 0; number <= kMaxNameNumber; ++number) {
    const std::string candidate = number == 0 ? name : stem + " (" + std::to_string(number) + ")" + extension;
    const std::string path = directory + G_DIR_SEPARATOR_S + candidate;
    if (!taken(path) && !taken(path + ".wkdownload")) return path;
  }
  return std::nullopt;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadRecord* record = record_of(download);
  const std::string directory = download_directory();
  auto path = free_path(directory, file_name(suggested));
  if (!path) {
    if (record) record->ended_early = true;
    write_stderr("[desktop] 下载失败: " + (record ? record->url : std::string()) + ": " + directory +
               " 中没有空闲的文件名\n");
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
  write_stderr("[desktop] 已保存下载: " + std::string(destination ? destination : "") + "\n");
}

}  // namespace

void cancel_download(WebKitDownload* download, const std::string& url) {
  attach_record(download, url).ended_early = true;
  write_stderr("[desktop] 已取消下载: " + url + "\n");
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
