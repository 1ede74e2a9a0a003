// Classes of the GTK backend, shared by its implementation files only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app/app.h"
#include "platform/app/backend.h"
#include "platform/gtk/gobject_ptr.h"

namespace korvi::platform::gtk {

class GtkBackendImpl;
class GtkWindowImpl;

class GtkWebviewImpl : public WebviewBackend, public std::enable_shared_from_this<GtkWebviewImpl> {
 public:
  GtkWebviewImpl(GtkBackendImpl* backend, std::weak_ptr<GtkWindowImpl> window, const WebviewOptions& options);
  ~GtkWebviewImpl() override;

  // Connects the signals; called once the shared pointer exists.
  void start(const std::string& first_url);

  const std::string& label() const override { return label_; }
  std::string window_label() const override;
  std::string url() override;
  Status navigate(const std::string& url) override;
  Status reload() override;
  Status set_auto_resize(Resize resize) override;
  Result<LogicalRect> bounds() override;
  Status set_bounds(const LogicalRect& rect) override;
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status close() override;
  void open_devtools() override;
  Status eval(const std::string& script) override;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  Resize auto_resize() const { return auto_resize_; }
  // Bounds as the window's layout placed them (child web views only).
  void place(const LogicalRect& rect);
  bool closed() const { return view_ == nullptr; }
  // The web view whose widget `view` is, or none (a closed one, or not ours).
  static GtkWebviewImpl* of(WebKitWebView* view);
  // Decides a download that started in this web view, with its download hook, unless it is
  // a frame's that the hook let go on at its answer.
  void take_download(WebKitDownload* download);

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static void on_uri_changed(GObject*, GParamSpec*, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  // Loads `url` again in place of a page that WebKit threw away, unless that page came of
  // such a load itself (`again`).
  void show_again(const std::string& url, bool again);
  // Puts the page scripts into the content manager with `next_key_`.
  void install_scripts();
  // Asks the hook about the address a main-frame load goes to. True when the load may go on.
  // `Once` takes the answer already given for this address in this load; `Again` asks anew
  // unless the address was refused already.
  enum class Asking { Once, Again };
  bool judge_main_frame_load(const std::string& url, Asking asking);
  // Starts a main-frame load of `url` that the hook allows; false when it refused.
  bool load(const std::string& url);
  // Asks the download hook about a frame's load of `url` that was answered with an
  // attachment, before WebKit makes it a download: true lets it go on (and remembers it for
  // its download), false says it was cancelled.
  bool let_frame_download(const std::string& url);

  GtkBackendImpl* backend_;
  std::weak_ptr<GtkWindowImpl> window_;
  std::string label_;
  // The key of the document shown (none before the first commit), and the key that the
  // next document's scripts carry. Each commit makes the next key the document's own.
  std::string document_key_;
  std::string next_key_;
  std::vector<std::string> extra_scripts_;
  // The address of the document shown, which a page's calls are checked against. WebKit's
  // own address already names a load that has only started (and reads empty once such a
  // load was called off), while the old document still runs.
  std::string document_url_;
  // The address of the document shown before the last commit.
  std::string previous_document_url_;
  bool loading_new_document_ = false;
  // The next document to commit is one that show_again asked for; the document shown is;
  // the one shown before the last commit was.
  bool again_pending_ = false;
  bool shown_again_ = false;
  bool previous_shown_again_ = false;
  // The main-frame load under way: the last address the hook judged and its answer, and
  // whether we asked for the load ourselves.
  std::string judged_url_;
  bool judged_allowed_ = true;
  bool requested_load_ = false;
  NavigationHandler on_navigation_;
  DownloadHandler on_download_;
  // Addresses of frames' attachments of the document shown that the hook let go on, each
  // until the download it starts takes it; no more than kMaxFrameDownloads at once.
  static constexpr std::size_t kMaxFrameDownloads = 16;
  std::vector<std::string> frame_downloads_;
  WebKitWebView* view_ = nullptr;  // owned by its container; null once destroyed
  GObjectPtr<WebKitUserContentManager> content_;
  Resize auto_resize_ = Resize::On;
  LogicalRect bounds_;
};

class GtkWindowImpl : public WindowBackend, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkBackendImpl* backend, const WindowOptions& options, bool webview_window);
  ~GtkWindowImpl() override;

  void start();

  const std::string& label() const override { return label_; }
  bool is_webview_window() const override { return webview_window_; }
  std::string title() override;
  Status set_title(const std::string& title) override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Status set_outer_position(PhysicalPosition position) override;
  Result<PhysicalRect> outer_rect() override;
  Status set_outer_rect(const PhysicalRect& rect) override;
  Result<double> scale_factor() override;
  std::optional<Rgba> background() override { return background_; }
  Status show() override;
  Status hide() override;
  Status focus() override;
  Status close() override;
  Status set_owner(const std::shared_ptr<WindowBackend>& owner) override;
  Status set_shadow(Shadow shadow) override;
  Status set_ignore_cursor_events(CursorEvents events) override;
  std::vector<std::shared_ptr<WebviewBackend>> webviews() override;
  Result<std::shared_ptr<WebviewBackend>> add_child_webview(const WebviewOptions& options, LogicalPosition position,
                                                            LogicalSize size) override;

  // The one web view of a web-view window.
  Result<std::shared_ptr<GtkWebviewImpl>> attach_own_webview(const WebviewOptions& options);
  void forget_webview(const GtkWebviewImpl* webview);
  bool destroyed() const { return window_ == nullptr; }
  GtkWindow* gtk_window() const { return window_; }

 private:
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static void on_destroy(GtkWidget*, gpointer);
  static void on_scale(GObject*, GParamSpec*, gpointer);
  void follow_size(double width, double height);
  // Moves the window and remembers the place for its next show.
  void place_at(GdkPoint position);

  GtkBackendImpl* backend_;
  std::string label_;
  bool webview_window_;
  std::optional<Rgba> background_;
  bool visible_at_start_;
  GtkWindow* window_ = nullptr;   // owned by GTK as a toplevel; null once destroyed
  GtkWidget* layout_ = nullptr;   // child web views are placed on it
  std::vector<std::shared_ptr<GtkWebviewImpl>> webviews_;
  LogicalSize last_size_;
  PhysicalPosition last_position_;
  // Where the window was last put (outer top-left corner, in GTK's units), or where it was
  // when first hidden.
  std::optional<GdkPoint> placed_at_;
  bool have_geometry_ = false;
  int last_scale_ = 1;
};

class GtkBackendImpl : public Backend {
 public:
  GtkBackendImpl();
  ~GtkBackendImpl() override;

  void attach(AppCore* core) override { core_ = core; }
  Result<std::shared_ptr<WindowBackend>> create_window(const WindowOptions& options) override;
  Result<std::shared_ptr<WindowBackend>> create_webview_window(const WindowOptions& window,
                                                               const WebviewOptions& webview) override;
  std::vector<std::shared_ptr<WindowBackend>> windows() override;
  bool post_to_main(std::function<void()> job) override;
  int run_loop(std::function<void()> on_ready) override;
  void stop(int code) override;
  Status open_external(const std::string& url) override;
  void show_folder_dialog(FolderCallback done) override;

  AppCore& core() { return *core_; }
  WebKitWebContext* web_context() const { return context_.get(); }
  void window_destroyed(const GtkWindowImpl* window);
  std::shared_ptr<GtkWindowImpl> find_window(const GtkWindowImpl* window);
  // Called when a web view has finished a load; the first call sets up the network
  // process's proxy resolution (see backend.cpp).
  void page_loaded();

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  void ensure_started();

  AppCore* core_ = nullptr;
  bool started_ = false;
  bool network_warmed_ = false;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  std::atomic<bool> running_{false};
  GObjectPtr<WebKitWebContext> context_;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
};

// The address a download fetches.
std::string download_url(WebKitDownload* download);
// Calls the download off, and says so on standard error.
void cancel_download(WebKitDownload* download, const std::string& url);
// Says on standard error that the download of `url` was called off before it started.
void report_cancelled_download(const std::string& url);
// Lets the download go on into a free file of the download directory; its end (the file's
// path, or the failure) is told on standard error.
void save_download(WebKitDownload* download, const std::string& url);

// "index.html" and other relative texts are taken on the application's own origin.
std::string resolve_start_url(const std::string& url);

}  // namespace korvi::platform::gtk
