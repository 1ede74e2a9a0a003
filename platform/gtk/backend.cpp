/*
 * Runs the GTK and WebKit side of the platform. ensure_started opens the display once and sets up
 * the shared web context with the custom scheme, the download hook and the default icon.
 * create_window and create_webview_window build windows and keep them in windows_ until
 * window_destroyed drops them. run_loop drives the GLib main loop, and post_to_main queues jobs
 * onto it only while running_ is set. serve answers the custom scheme's requests from the embedded
 * assets, adding their security policy header.
 */
#include <csignal>
#include <cstdio>
#include <vector>

#include <glib-unix.h>

#include "platform/core/app_origin.h"
#include "platform/core/fatal.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/internal.h"

namespace korvi::platform::gtk {

std::unique_ptr<Backend> make_gtk_backend() { return std::make_unique<GtkBackendImpl>(); }

std::string resolve_start_url(const std::string& url) {
  if (url.find("://") != std::string::npos || url.starts_with("about:") || url.starts_with("data:")) {
    return url;
  }
  std::string origin(kAppOrigin);
  if (url.starts_with("/")) return origin + url;
  return origin + "/" + url;
}

GtkBackendImpl::GtkBackendImpl() = default;
GtkBackendImpl::~GtkBackendImpl() = default;

void GtkBackendImpl::ensure_started() {
  // started_ is set before any work, so later calls from create_window, run_loop or
  // show_folder_dialog return at once.
  if (started_) return;
  started_ = true;
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal_stop("failed to initialise GTK: no display could be opened (is DISPLAY set?)");
  }
  context_ = GObjectPtr<WebKitWebContext>(webkit_web_context_new());
  std::string scheme(kCustomScheme);
  // serve is reached through on_scheme_request, with this backend passed as its user data.
  webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkBackendImpl::on_scheme_request,
                                         this, nullptr);
  // Every download of every web view is decided by that web view's hook; one without a web
  // view of ours is called off.
  g_signal_connect(context_.get(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     if (auto* webview = GtkWebviewImpl::of(webkit_download_get_web_view(download))) {
                       webview->take_download(download);
                     } else {
                       cancel_download(download, download_url(download));
                     }
                   }),
                   nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // WebKit is told to treat the custom scheme as secure and as able to take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  const Icon& icon = core_->context().default_icon;
  // The icon is used only when its buffer holds exactly width×height×4 RGBA bytes, e.g. 4096 for
  // 32×32; otherwise no default icon is set.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                          int(icon.width), int(icon.height), int(icon.width) * 4,
                                                          nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }
}

Result<std::shared_ptr<WindowBackend>> GtkBackendImpl::create_window(const WindowOptions& options) {
  ensure_started();
  auto window = std::make_shared<GtkWindowImpl>(this, options, false);
  window->start();
  windows_.push_back(window);
  return std::shared_ptr<WindowBackend>(window);
}

Result<std::shared_ptr<WindowBackend>> GtkBackendImpl::create_webview_window(const WindowOptions& window_options,
                                                                             const WebviewOptions& webview_options) {
  ensure_started();
  auto window = std::make_shared<GtkWindowImpl>(this, window_options, true);
  auto webview = window->attach_own_webview(webview_options);
  // If the own web view cannot be attached, the window is neither started nor kept in windows_,
  // and the error is returned.
  if (!webview) return fail(webview.error());
  window->start();
  windows_.push_back(window);
  return std::shared_ptr<WindowBackend>(window);
}

// The application's own pages never reach the network process's HTTP stack, so the first
// address of the local server would wait while that process loads and asks the system's
// proxy resolver (GIO modules, settings, libproxy) for the first time. A name lookup of
// "localhost" has it do that early, without any traffic, once the first page is in and
// that work no longer competes with it.
void GtkBackendImpl::page_loaded() {
  // network_warmed_ makes the lookup happen at most once; before set-up there is no context, and
  // nothing is done.
  if (network_warmed_ || !context_) return;
  network_warmed_ = true;
  webkit_web_context_prefetch_dns(context_.get(), "localhost");
}

std::vector<std::shared_ptr<WindowBackend>> GtkBackendImpl::windows() {
  // The copy holds shared pointers, so the caller keeps its windows even if window_destroyed drops
  // them from windows_ meanwhile.
  return {windows_.begin(), windows_.end()};
}

// Turns a raw pointer back into its owning shared pointer by a linear search, or gives null once
// the window has been dropped.
std::shared_ptr<GtkWindowImpl> GtkBackendImpl::find_window(const GtkWindowImpl* window) {
  for (auto& candidate : windows_) {
    if (candidate.get() == window) return candidate;
  }
  return nullptr;
}

void GtkBackendImpl::window_destroyed(const GtkWindowImpl* window) {
  std::erase_if(windows_, [&](const auto& candidate) { return candidate.get() == window; });
  // The core hears of the last window only while the loop runs, so windows closed after stop do
  // not report it.
  if (windows_.empty() && running_) core_->last_window_closed();
}

bool GtkBackendImpl::post_to_main(std::function<void()> job) {
  // Before run_loop starts and after stop, the job is refused and false tells the caller it will
  // not run.
  if (!running_.load()) return false;
  // The job is boxed on the heap for the C callback; the destroy function deletes it after its
  // single run (G_SOURCE_REMOVE), or if the source is removed unrun.
  auto* boxed = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  return true;
}

int GtkBackendImpl::run_loop(std::function<void()> on_ready) {
  ensure_started();
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Ended by a signal, the process would leave its children (the local server) running.
  std::vector<guint> signal_sources;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          // Each of these signals asks the core for an exit; G_SOURCE_CONTINUE keeps the handler,
          // so a repeated signal is handled too.
          static_cast<GtkBackendImpl*>(data)->core().system_exit_requested();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
  // running_ is set before on_ready is queued, so post_to_main already works inside on_ready.
  // on_ready runs at G_PRIORITY_HIGH, ahead of jobs queued at default priority.
  running_ = true;
  auto* ready = new std::function<void()>(std::move(on_ready));
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      ready, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_main_loop_run(loop_);
  // After the loop returns, the signal sources are removed and running_ is cleared before the loop
  // is freed.
  for (guint source : signal_sources) g_source_remove(source);
  running_ = false;
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code_;
}

void GtkBackendImpl::stop(int code) {
  // The code is recorded and running_ cleared first, so no job is accepted from now on; run_loop
  // returns exit_code_. Without a loop, only these two change.
  exit_code_ = code;
  running_ = false;
  if (loop_) g_main_loop_quit(loop_);
}

Status GtkBackendImpl::open_external(const std::string& url) {
  ErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
    // A failure without a GError still yields a message.
    return fail(error.error ? error.error->message : "no handler for this address");
  }
  return {};
}

void GtkBackendImpl::show_folder_dialog(FolderCallback done) {
  ensure_started();
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // The callback is boxed for the signal, and the closure's destroy function deletes it. The
  // handler moves the callback out and leaves a null one behind, so it is called at most once.
  auto* callback = new FolderCallback(std::move(done));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
        auto* answer = static_cast<FolderCallback*>(data);
        std::optional<std::string> picked;
        // Only an accepted response with a file name gives a path; cancel, or no name, passes
        // nullopt.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
            picked = std::string(path);
            g_free(path);
          }
        }
        FolderCallback call = std::move(*answer);
        *answer = nullptr;
        if (call) call(std::move(picked));
        // Releases the reference that gtk_file_chooser_native_new returned.
        g_object_unref(native);
      }),
      callback, [](gpointer data, GClosure*) { delete static_cast<FolderCallback*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkBackendImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkBackendImpl*>(self)->serve(request);
}

namespace {

const char* content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (path.ends_with(".json")) return "application/json";
  return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
  ErrorPtr error;
  error.error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error.error);
}

}  // namespace

void GtkBackendImpl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string text = uri ? uri : "";
  const std::string prefix = std::string(kAppOrigin) + "/";
  // Only the application origin itself, or paths under it, are served; anything else, such as
  // another host of the scheme, gets not found.
  if (!text.starts_with(prefix) && text != std::string(kAppOrigin)) {
    finish_not_found(request, text);
    return;
  }
  // The path without query or fragment; "/" is the start page.
  std::string path = text.size() > prefix.size() - 1 ? text.substr(prefix.size() - 1) : "/";
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  if (path == "/") path = "/index.html";
  // With no asset callback in the context, every request is answered not found.
  auto bytes = core_->context().asset ? core_->context().asset(path) : std::nullopt;
  if (!bytes) {
    finish_not_found(request, path);
    return;
  }
  // The bytes move to the heap, and the GBytes free function deletes the string, so the stream
  // reads them in place without a copy.
  auto* data = new std::string(std::move(*bytes));
  GBytes* content = g_bytes_new_with_free_func(data->data(), data->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, data);
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(content));
  // The memory stream holds its own reference to content, so dropping this one leaves the bytes
  // alive.
  g_bytes_unref(content);
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), gint64(data->size())));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type_for(path));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header is added only when the context has a policy callback, which gets the resolved path,
  // e.g. "/index.html".
  if (core_->context().content_security_policy) {
    std::string policy = core_->context().content_security_policy(path);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace korvi::platform::gtk
