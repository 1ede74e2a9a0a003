#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "platform/gtk/internal.h"
#include "platform/ipc/page_api.h"
#include "platform/core/stderr.h"

namespace korvi::platform::gtk {

namespace {

constexpr const char* kWebviewKey = "korvi-webview";

Status closed_error() { return fail("the web view has been closed"); }


// An answer WebKit saves rather than shows, by the first word of its Content-Disposition as
// WebKit itself reads it.
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view text(value);
  text = text.substr(0, text.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  constexpr std::string_view kAttachment = "attachment";
  return text.size() == kAttachment.size() && g_ascii_strncasecmp(text.data(), kAttachment.data(), text.size()) == 0;
}

// An answer that brings a document at all: not one of "no content" (204, 205), nor an error.
bool is_content(WebKitURIResponse* response) {
  const guint status = webkit_uri_response_get_status_code(response);
  return status >= 200 && status < 300 && status != SOUP_STATUS_NO_CONTENT && status != SOUP_STATUS_RESET_CONTENT;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void add_script(WebKitUserContentManager* content, const std::string& source) {
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

GtkWebviewImpl::GtkWebviewImpl(GtkBackendImpl* backend, std::weak_ptr<GtkWindowImpl> window,
                               const WebviewOptions& options)
    : backend_(backend),
      window_(std::move(window)),
      label_(options.label),
      next_key_(ipc::new_channel_key()),
      extra_scripts_(options.extra_init_scripts),
      on_navigation_(options.on_navigation),
      on_download_(options.on_download) {
  // One content manager per web view, so every call arrives on the handler of the web view
  // it came from, and carries the key of the document it came from.
  content_ = GObjectPtr<WebKitUserContentManager>(webkit_user_content_manager_new());
  install_scripts();
  std::string channel(ipc::kChannelName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), channel.c_str(), nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_->web_context(),
                                       "user-content-manager", content_.get(), nullptr));
  // The widget is owned by its container once added; hold our own reference until destroy.
  g_object_ref_sink(view_);
  // A download names its web view only; this finds its hook.
  g_object_set_data(G_OBJECT(view_), kWebviewKey, this);
  // A document taken back from the back-forward cache would still hold the key of its first
  // showing, which no longer opens the channel.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
  if (options.background) {
    GdkRGBA colour{options.background->r / 255.0, options.background->g / 255.0, options.background->b / 255.0,
                   options.background->a / 255.0};
    webkit_web_view_set_background_color(view_, &colour);
  }
}

GtkWebviewImpl::~GtkWebviewImpl() {
  if (view_) {
    g_object_set_data(G_OBJECT(view_), kWebviewKey, nullptr);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
}

// The page scripts as the next document gets them, with the key that document will hold.
// Called at creation and at every commit: the commit's own document was created with the
// scripts installed before it, and any later document is decided on (its navigation policy
// passes this process) only after the commit was handled here, so each document gets a key
// of its own.
void GtkWebviewImpl::install_scripts() {
  webkit_user_content_manager_remove_all_scripts(content_.get());
  for (const auto& script : backend_->core().context().global_scripts) {
    add_script(content_.get(), replace_all(script, ipc::kKeyPlaceholder, next_key_));
  }
  for (const auto& script : extra_scripts_) add_script(content_.get(), script);
}

void GtkWebviewImpl::start(const std::string& first_url) {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebviewImpl::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkWebviewImpl::on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(&GtkWebviewImpl::on_uri_changed), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(&GtkWebviewImpl::on_destroy), this);
  std::string signal = "script-message-with-reply-received::" + std::string(ipc::kChannelName);
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&GtkWebviewImpl::on_message), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkWebviewImpl::on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebviewImpl::on_web_process_terminated), this);
  if (!first_url.empty()) load(resolve_start_url(first_url));
}

std::string GtkWebviewImpl::window_label() const {
  auto window = window_.lock();
  return window ? window->label() : std::string();
}

std::string GtkWebviewImpl::url() {
  if (!view_) return {};
  return document_url_;
}

Status GtkWebviewImpl::navigate(const std::string& url) {
  if (!view_) return closed_error();
  if (!load(resolve_start_url(url))) return fail(std::string(kNavigationRefused));
  return {};
}

// A load we ask for is the main frame's: the hook judges it before anything is fetched.
bool GtkWebviewImpl::load(const std::string& url) {
  judged_url_.clear();
  if (!judge_main_frame_load(url, Asking::Once)) return false;
  requested_load_ = true;
  // WebKit names the address asked for at once, before the load starts: it is not the
  // document's, which stays the old one until a new one commits.
  loading_new_document_ = true;
  webkit_web_view_load_uri(view_, url.c_str());
  return true;
}

Status GtkWebviewImpl::reload() {
  if (!view_) return closed_error();
  webkit_web_view_reload(view_);
  return {};
}

Status GtkWebviewImpl::set_auto_resize(Resize resize) {
  if (!view_) return closed_error();
  auto_resize_ = resize;
  return {};
}

Result<LogicalRect> GtkWebviewImpl::bounds() {
  if (!view_) return fail("the web view has been closed");
  auto window = window_.lock();
  if (window && window->is_webview_window() && window->gtk_window()) {
    int width = 0, height = 0;
    gtk_window_get_size(window->gtk_window(), &width, &height);
    return LogicalRect{{0, 0}, {double(width), double(height)}};
  }
  return bounds_;
}

void GtkWebviewImpl::place(const LogicalRect& rect) {
  bounds_ = rect;
  if (!view_) return;
  GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view_));
  if (parent && GTK_IS_LAYOUT(parent)) {
    gtk_layout_move(GTK_LAYOUT(parent), GTK_WIDGET(view_), int(std::lround(rect.position.x)),
                    int(std::lround(rect.position.y)));
  }
  gtk_widget_set_size_request(GTK_WIDGET(view_), std::max(1, int(std::lround(rect.size.width))),
                              std::max(1, int(std::lround(rect.size.height))));
}

Status GtkWebviewImpl::set_bounds(const LogicalRect& rect) {
  if (!view_) return closed_error();
  auto window = window_.lock();
  if (window && window->is_webview_window()) return fail("the web view of a web-view window covers its window");
  place(rect);
  return {};
}

Status GtkWebviewImpl::show() {
  if (!view_) return closed_error();
  gtk_widget_show(GTK_WIDGET(view_));
  // GTK lets a hidden widget's new size request go unallocated, and the page would stay laid
  // out at its old size: the web view asks again for the bounds it was given meanwhile.
  gtk_widget_queue_resize(GTK_WIDGET(view_));
  return {};
}

Status GtkWebviewImpl::hide() {
  if (!view_) return closed_error();
  gtk_widget_hide(GTK_WIDGET(view_));
  return {};
}

Status GtkWebviewImpl::focus() {
  if (!view_) return closed_error();
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Status GtkWebviewImpl::close() {
  if (!view_) return closed_error();
  auto self = shared_from_this();
  gtk_widget_destroy(GTK_WIDGET(view_));
  if (auto window = window_.lock()) window->forget_webview(this);
  return {};
}

void GtkWebviewImpl::open_devtools() {
  if (!view_) return;
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

Status GtkWebviewImpl::eval(const std::string& script) {
  if (!view_) return closed_error();
  webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

// WebKit asks about the navigations of every frame and does not say which frame one is for.
// The hook judges the main frame's only, as the product's engine has it: frames load inside
// the page (without the page API or a key), so an outside map or video in a page neither
// fails nor goes to the browser. A load we ask for is the main frame's and is judged before
// anything is fetched (navigate), and again at its response; a load the page starts shows its
// address first in its response, which is judged before its document may commit, or in its
// failure.
gboolean GtkWebviewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
      // WebKit's own decision saves such an answer. It is decided here, the one moment that
      // tells it is a frame's: a download names its address only, which the page itself may
      // ask for too, and WebKit may still drop it (a sandboxed frame's).
      if (!is_attachment(answer) || self->let_frame_download(uri ? uri : "")) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // Asked again even for a load the hook allowed when it started: the hook reads the server
    // origin recorded now, and an answer that comes after that server ended is not its page.
    if (!self->judge_main_frame_load(uri ? uri : "", Asking::Again)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // WebKit drops an answer it cannot show without a word; a browser saves it. A page's
    // download whose name WebKit could not carry (a line break in it) arrives so.
    if (!is_attachment(answer) && is_content(answer) && !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  // A page never opens windows of its own; the hook still sees the request, so an outside
  // address can be handed on.
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (self->on_navigation_) (void)self->on_navigation_(uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWebviewImpl* GtkWebviewImpl::of(WebKitWebView* view) {
  return view ? static_cast<GtkWebviewImpl*>(g_object_get_data(G_OBJECT(view), kWebviewKey)) : nullptr;
}

bool GtkWebviewImpl::let_frame_download(const std::string& url) {
  // A frame may answer with one attachment after another: an entry that cannot be kept would
  // leave its download to be taken for the page's own, so beyond the bound each is refused.
  if (on_download_ && frame_downloads_.size() < kMaxFrameDownloads &&
      on_download_(DownloadRequest{url, document_url_, DownloadSource::Frame})) {
    frame_downloads_.push_back(url);
    return true;
  }
  report_cancelled_download(url);
  return false;
}

void GtkWebviewImpl::take_download(WebKitDownload* download) {
  const std::string url = download_url(download);
  // A frame's attachment that the hook let go on is decided already.
  if (auto frame = std::find(frame_downloads_.begin(), frame_downloads_.end(), url); frame != frame_downloads_.end()) {
    frame_downloads_.erase(frame);
    save_download(download, url);
  } else if (on_download_ && on_download_(DownloadRequest{url, document_url_, DownloadSource::WebView})) {
    save_download(download, url);
  } else {
    cancel_download(download, url);
  }
}

bool GtkWebviewImpl::judge_main_frame_load(const std::string& url, Asking asking) {
  if (!on_navigation_) return true;
  // A refusal stands for the rest of the load, so it is reported once.
  if (url == judged_url_ && (asking == Asking::Once || !judged_allowed_)) return judged_allowed_;
  judged_url_ = url;
  judged_allowed_ = on_navigation_(url);
  return judged_allowed_;
}

// A main-frame load that failed before its response (nothing answers there) may still be one
// the hook refuses: then it is reported as refused, and no error page replaces the document.
gboolean GtkWebviewImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* failing_uri, GError*,
                                        gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (self->judge_main_frame_load(failing_uri ? failing_uri : "", Asking::Once)) return FALSE;
  // Failed after its commit: led by a redirect to a data address, WebKit has put an empty
  // document of its own in the page's place. The page that was showing comes back once this
  // load has ended.
  if (event == WEBKIT_LOAD_COMMITTED) {
    std::weak_ptr<GtkWebviewImpl> weak = self->weak_from_this();
    (void)self->backend_->post_to_main(
        [weak, url = self->previous_document_url_, again = self->previous_shown_again_] {
          if (auto webview = weak.lock()) webview->show_again(url, again);
        });
  }
  return TRUE;
}

// Led by a redirect to a file address (in the page or in any of its frames), WebKit ends the
// page's process before it asks anything: the page is gone and the web view blank. The page
// that was showing comes back, though only as a new document.
void GtkWebviewImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->document_url_.empty()) return;
  write_stderr("[desktop] 网页进程意外结束: " + self->document_url_ + "\n");
  self->show_again(self->document_url_, self->shown_again_);
}

// Once per document that came of it (`again`): a page that leads there again at once stays
// blank rather than come back for ever.
void GtkWebviewImpl::show_again(const std::string& url, bool again) {
  if (!view_ || url.empty()) return;
  if (again) {
    write_stderr("[desktop] 不再重新载入: " + url + "\n");
    return;
  }
  again_pending_ = load(url);
}

void GtkWebviewImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    self->loading_new_document_ = true;
    // A load we asked for was judged already; one the page started is judged afresh.
    if (!std::exchange(self->requested_load_, false)) self->judged_url_.clear();
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    self->loading_new_document_ = false;
    self->backend_->page_loaded();
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  self->loading_new_document_ = false;
  const char* uri = webkit_web_view_get_uri(self->view_);
  self->previous_document_url_ = std::exchange(self->document_url_, uri ? uri : "");
  self->previous_shown_again_ = std::exchange(self->shown_again_, std::exchange(self->again_pending_, false));
  // The committed document holds the key its scripts were given; a key read by an earlier
  // document, and a call of that document still on its way, no longer opens the channel.
  self->document_key_ = std::exchange(self->next_key_, ipc::new_channel_key());
  // The frames that asked for them are gone with the old document.
  self->frame_downloads_.clear();
  self->install_scripts();
  // A new document has no listeners of the old one.
  self->backend_->core().page_load_started(self, self->document_url_);
}

// A change of address outside a load is the document's own (history or fragment).
void GtkWebviewImpl::on_uri_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (self->loading_new_document_ || !self->view_) return;
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (uri && *uri) self->document_url_ = uri;
}

gboolean GtkWebviewImpl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* chars = jsc_value_to_string(value);
    text = chars ? chars : "";
    g_free(chars);
  }
  auto window = self->window_.lock();
  if (!window) return FALSE;
  webkit_script_message_reply_ref(reply);
  GObjectPtr<JSCContext> js_context = GObjectPtr<JSCContext>::ref(jsc_value_get_context(value));
  auto sender = [reply, js_context](Result<Json> answer) {
    std::string encoded = ipc::encode_reply(answer);
    GObjectPtr<JSCValue> reply_value(jsc_value_new_string(js_context.get(), encoded.c_str()));
    webkit_script_message_reply_return_value(reply, reply_value.get());
    webkit_script_message_reply_unref(reply);
  };
  self->backend_->core().page_call(window, self->shared_from_this(), self->document_key_, text, std::move(sender));
  return TRUE;
}

void GtkWebviewImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (!self->view_) return;
  self->backend_->core().webview_closed(self->id());
  g_object_set_data(G_OBJECT(self->view_), kWebviewKey, nullptr);
  g_signal_handlers_disconnect_by_data(self->view_, self);
  g_signal_handlers_disconnect_by_data(self->content_.get(), self);
  g_object_unref(self->view_);
  self->view_ = nullptr;
}

}  // namespace korvi::platform::gtk
