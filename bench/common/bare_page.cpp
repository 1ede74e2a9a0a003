/*
 * Serves the exported plain page over the "korvi" URI scheme straight from WebKitGTK and opens the
 * window that shows it. serve_plain_page registers on_request as the scheme handler, with a heap
 * Server holding the report callback. Each request is cut down to a path. A bench report is
 * answered with an empty page and then handed to the callback; any other path is looked up in
 * plain_page() and finished with its bytes and policy header, or with a not-found error.
 * open_bare_window builds its view on the same context, so the view's loads reach that handler.
 */
#include "bench/common/bare_page.h"

#include <gtk/gtk.h>
#include <unistd.h>

namespace korvi::bench {

namespace {

constexpr std::string_view kOrigin = "korvi://localhost";

// The type is chosen by suffix alone; any other key, such as "/icon.png", goes out as
// application/octet-stream.
const char* content_type_for(std::string_view key) {
  if (key.ends_with(".html")) return "text/html; charset=utf-8";
  if (key.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (key.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void finish(WebKitURISchemeRequest* request, std::string_view bytes, const char* content_type,
            std::string_view policy) {
  // The bytes are wrapped without a copy, so they must stay valid for as long as WebKit reads the
  // response.
  GBytes* content = g_bytes_new_static(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(content);
  // The stream keeps its own reference to the bytes, and the response keeps one to the stream, so
  // the local references are dropped at once.
  g_bytes_unref(content);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // An empty policy sends no Content-Security-Policy header at all, as for the report answer.
  if (!policy.empty()) {
    // Copied because soup_message_headers_append needs a NUL-terminated string, which a
    // string_view does not guarantee.
    std::string value(policy);
    soup_message_headers_append(headers, "Content-Security-Policy", value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

struct Server {
  std::function<void(const std::string&)> on_report;
};

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* server = static_cast<Server*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // A URI that does not begin with the origin gets a not-found error instead of a page.
  if (!uri.starts_with(kOrigin)) return not_found(request);
  std::string_view path = uri.substr(kOrigin.size());
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  if (auto report = report_in_path(path)) {
    // The request is finished before on_report runs, so the page has its answer even when the
    // callback ends the program.
    finish(request, "", "text/html; charset=utf-8", "");
    if (server->on_report) server->on_report(*report);
    return;
  }
  // Exact key match in export order; the first file with the key wins.
  for (const PlainFile& file : plain_page()) {
    if (file.key == path) return finish(request, file.bytes, content_type_for(path), file.content_security_policy);
  }
  not_found(request);
}

}  // namespace

void serve_plain_page(WebKitWebContext* context, std::function<void(const std::string&)> on_report) {
  // Lives as long as the program.
  auto* server = new Server{std::move(on_report)};
  webkit_web_context_register_uri_scheme(context, "korvi", &on_request, server, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "korvi");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korvi");
}

WebKitWebView* open_bare_window(WebKitWebContext* context, WebKitUserContentManager* content) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  // Closing the window ends the process at once through _exit(0), without leaving gtk_main or
  // running exit handlers.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { _exit(0); }), nullptr);
  // Without a content manager the view uses its own default one; with one, that manager's scripts
  // and message handlers apply to the page.
  auto* view = WEBKIT_WEB_VIEW(content ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager", content, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  return view;
}

}  // namespace korvi::bench
