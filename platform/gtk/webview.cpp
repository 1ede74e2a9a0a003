#include <cmath>
#include <utility>

#include "platform/gtk/internal.h"
#include "platform/ipc/page_api.h"

namespace korvi::platform::gtk {

namespace {

Status closed_error() { return fail("the web view has been closed"); }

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
      on_navigation_(options.on_navigation) {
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
  if (!judge_main_frame_load(url)) return false;
  requested_load_ = true;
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
// anything is fetched (navigate); a load the page starts shows its address first in its
// response, which is judged before its document may commit, or in its failure.
gboolean GtkWebviewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (self->judge_main_frame_load(uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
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

bool GtkWebviewImpl::judge_main_frame_load(const std::string& url) {
  if (!on_navigation_) return true;
  // One answer per address and load, so a refusal is reported once.
  if (url == judged_url_) return judged_allowed_;
  judged_url_ = url;
  judged_allowed_ = on_navigation_(url);
  return judged_allowed_;
}

// A main-frame load that failed before its response (nothing answers there) may still be one
// the hook refuses: then it is reported as refused, and no error page replaces the document.
gboolean GtkWebviewImpl::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                        gpointer data) {
  auto* self = static_cast<GtkWebviewImpl*>(data);
  return self->judge_main_frame_load(failing_uri ? failing_uri : "") ? FALSE : TRUE;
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
  self->document_url_ = uri ? uri : "";
  // The committed document holds the key its scripts were given; a key read by an earlier
  // document, and a call of that document still on its way, no longer opens the channel.
  self->document_key_ = std::exchange(self->next_key_, ipc::new_channel_key());
  self->install_scripts();
  // A new document has no listeners of the old one.
  self->backend_->core().page_load_started(self);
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
  g_signal_handlers_disconnect_by_data(self->view_, self);
  g_signal_handlers_disconnect_by_data(self->content_.get(), self);
  g_object_unref(self->view_);
  self->view_ = nullptr;
}

}  // namespace korvi::platform::gtk
