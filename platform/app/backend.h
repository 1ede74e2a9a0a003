// What a windowing backend (GTK here, a recorder in tests) implements. Every method of these
// interfaces is called on the main thread only; the handles in window.h take care of that.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/geometry.h"
#include "platform/core/result.h"

namespace korvi::platform {

// Decides one navigation of a web view: true lets it go ahead.
using NavigationHandler = std::function<bool(const std::string& url)>;

// The failure of a navigation that the web view's navigation handler refused.
inline constexpr std::string_view kNavigationRefused = "the navigation was refused";

// Where a download comes from, as far as the engine tells: it names the web view, never the
// document that asked.
enum class DownloadSource {
  // A frame's own load that was answered with an attachment; whoever put the frame there.
  // It is decided at that answer, before the engine makes it a download (or drops it).
  Frame,
  // Any other: the web view's document going to an attachment, or a link or script of any
  // document in the web view (the document itself or one of its frames).
  WebView,
};

struct DownloadRequest {
  std::string url;           // the address the download fetches
  std::string document_url;  // the address of the document the web view shows
  DownloadSource source;
};

// Decides one download of a web view: true saves it in the user's download directory (the
// desktop's, else the home directory) under the name the engine suggests, shortened when the
// file system would refuse it and made free of any existing file by a number; false cancels
// it. Either way one "[desktop] " line on standard error tells where the file went or that it
// was not saved; a download that ends short of the length its answer announced is a failure,
// and what came of it is removed.
using DownloadHandler = std::function<bool(const DownloadRequest& request)>;

struct WebviewOptions {
  std::string label;
  std::string url;  // the first page; a relative text is taken on the application's origin
  NavigationHandler on_navigation;  // empty: every navigation goes ahead
  DownloadHandler on_download;      // empty: every download is cancelled
  std::optional<Rgba> background;
  std::optional<std::string> additional_browser_args;
  std::vector<std::string> extra_init_scripts;  // after the global page scripts
};

struct WindowOptions {
  std::string label;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPosition> position;
  std::optional<Rgba> background;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;     // title bar and border
  bool focus_on_create = true;  // takes the focus when first shown
  bool skip_taskbar = false;
  Shadow shadow = Shadow::On;
};

class WebviewBackend {
 public:
  WebviewBackend() : id_(next_id()) {}
  virtual ~WebviewBackend() = default;
  // This web view's identity: no other web view of the process ever gets it, so records kept
  // for it can never be taken for another's, whatever address that one is given.
  std::uint64_t id() const { return id_; }
  virtual const std::string& label() const = 0;
  virtual std::string window_label() const = 0;
  virtual std::string url() = 0;
  // Points the main frame at `url`, judged by the web view's navigation handler first: an
  // address it refuses fails with kNavigationRefused and leaves the page as it is.
  [[nodiscard]] virtual Status navigate(const std::string& url) = 0;
  [[nodiscard]] virtual Status reload() = 0;
  [[nodiscard]] virtual Status set_auto_resize(Resize resize) = 0;
  [[nodiscard]] virtual Result<LogicalRect> bounds() = 0;
  [[nodiscard]] virtual Status set_bounds(const LogicalRect& rect) = 0;
  [[nodiscard]] virtual Status show() = 0;
  [[nodiscard]] virtual Status hide() = 0;
  [[nodiscard]] virtual Status focus() = 0;
  [[nodiscard]] virtual Status close() = 0;
  virtual void open_devtools() = 0;
  // Runs `script` in the page's main frame without waiting for its result.
  [[nodiscard]] virtual Status eval(const std::string& script) = 0;

 private:
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  const std::uint64_t id_;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual const std::string& label() const = 0;
  // A web-view window: one web view that covers the window and shares its label.
  virtual bool is_webview_window() const = 0;
  virtual std::string title() = 0;
  [[nodiscard]] virtual Status set_title(const std::string& title) = 0;
  [[nodiscard]] virtual Result<PhysicalSize> inner_size() = 0;
  [[nodiscard]] virtual Result<PhysicalPosition> outer_position() = 0;
  [[nodiscard]] virtual Status set_outer_position(PhysicalPosition position) = 0;
  // The outer top-left corner and the size; for a window without decorations this is its
  // whole outer rectangle.
  [[nodiscard]] virtual Result<PhysicalRect> outer_rect() = 0;
  // Moves the outer top-left corner and sets the size in one step (a size of 0 counts as 1).
  [[nodiscard]] virtual Status set_outer_rect(const PhysicalRect& rect) = 0;
  [[nodiscard]] virtual Result<double> scale_factor() = 0;
  virtual std::optional<Rgba> background() = 0;
  [[nodiscard]] virtual Status show() = 0;
  [[nodiscard]] virtual Status hide() = 0;
  [[nodiscard]] virtual Status focus() = 0;
  [[nodiscard]] virtual Status close() = 0;
  // Makes `owner` this window's owner: it stays above the owner and goes with it. `owner`
  // is a window of the same backend.
  [[nodiscard]] virtual Status set_owner(const std::shared_ptr<WindowBackend>& owner) = 0;
  [[nodiscard]] virtual Status set_shadow(Shadow shadow) = 0;
  [[nodiscard]] virtual Status set_ignore_cursor_events(CursorEvents events) = 0;
  // The window's web views in the order they were added.
  virtual std::vector<std::shared_ptr<WebviewBackend>> webviews() = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<WebviewBackend>> add_child_webview(
      const WebviewOptions& options, LogicalPosition position, LogicalSize size) = 0;
};

// The answer of the folder dialog: a path, or nothing when the user cancelled.
using FolderCallback = std::function<void(std::optional<std::string> picked)>;

class AppCore;

class Backend {
 public:
  virtual ~Backend() = default;
  // Called once before anything else, with the application it serves.
  virtual void attach(AppCore* core) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<WindowBackend>> create_window(const WindowOptions& options) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<WindowBackend>> create_webview_window(
      const WindowOptions& window, const WebviewOptions& webview) = 0;
  virtual std::vector<std::shared_ptr<WindowBackend>> windows() = 0;
  // Queues `job` for the main thread; false when the loop is gone and it will never run.
  virtual bool post_to_main(std::function<void()> job) = 0;
  // Runs the loop on the calling thread until stop(); returns the exit code given to stop().
  virtual int run_loop(std::function<void()> on_ready) = 0;
  virtual void stop(int code) = 0;
  // Hands `url` to the desktop's default handler.
  [[nodiscard]] virtual Status open_external(const std::string& url) = 0;
  // Shows the native folder chooser (main thread); `done` is called at most once, on the
  // main thread. When the dialog cannot be shown, `done` is dropped without a call.
  virtual void show_folder_dialog(FolderCallback done) = 0;
};

}  // namespace korvi::platform
