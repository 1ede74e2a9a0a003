// Handles to windows and web views. A handle may be copied and used from any thread: a call
// off the main thread is posted to it and waited for, a call on the main thread runs inline.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app/backend.h"
#include "platform/json/json.h"

namespace korvi::platform {

class AppCore;

class Webview {
 public:
  Webview(std::shared_ptr<AppCore> core, std::shared_ptr<WebviewBackend> backend);

  const std::string& label() const { return backend_->label(); }
  std::string window_label() const { return backend_->window_label(); }
  // The address of the page shown now.
  std::string url() const;
  [[nodiscard]] Status navigate(const std::string& url) const;
  // Navigates, and keeps the event for the document that this load brings: its page gets the
  // event once it listens for it, however long it takes to load (the page shown now does not,
  // nor a document at another address that takes this load's place).
  [[nodiscard]] Status navigate_with_event(const std::string& url, std::string_view event, const Json& payload) const;
  [[nodiscard]] Status reload() const;
  [[nodiscard]] Status set_auto_resize(Resize resize) const;
  [[nodiscard]] Result<LogicalRect> bounds() const;
  [[nodiscard]] Status set_bounds(const LogicalRect& rect) const;
  [[nodiscard]] Status show() const;
  [[nodiscard]] Status hide() const;
  [[nodiscard]] Status focus() const;
  [[nodiscard]] Status close() const;
  void open_devtools() const;
  [[nodiscard]] Status eval(const std::string& script) const;

  const std::shared_ptr<WebviewBackend>& backend() const { return backend_; }
  bool operator==(const Webview& other) const { return backend_ == other.backend_; }

 private:
  std::shared_ptr<AppCore> core_;
  std::shared_ptr<WebviewBackend> backend_;
};

class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::shared_ptr<WindowBackend> backend);

  const std::string& label() const { return backend_->label(); }
  bool is_webview_window() const { return backend_->is_webview_window(); }
  std::string title() const;
  [[nodiscard]] Status set_title(const std::string& title) const;
  [[nodiscard]] Result<PhysicalSize> inner_size() const;
  [[nodiscard]] Result<PhysicalPosition> outer_position() const;
  [[nodiscard]] Status set_outer_position(PhysicalPosition position) const;
  // The outer top-left corner and the size (the whole outer rectangle of a window without
  // decorations), and both set in one step.
  [[nodiscard]] Result<PhysicalRect> outer_rect() const;
  [[nodiscard]] Status set_outer_rect(const PhysicalRect& rect) const;
  [[nodiscard]] Result<double> scale_factor() const;
  std::optional<Rgba> background() const;
  [[nodiscard]] Status show() const;
  [[nodiscard]] Status hide() const;
  [[nodiscard]] Status focus() const;
  [[nodiscard]] Status close() const;
  // Makes `owner` this window's owner: this window stays above it and goes with it.
  [[nodiscard]] Status set_owner(const Window& owner) const;
  [[nodiscard]] Status set_shadow(Shadow shadow) const;
  [[nodiscard]] Status set_ignore_cursor_events(CursorEvents events) const;
  // The window's web views in the order they were added.
  std::vector<Webview> webviews() const;
  // The one web view of a web-view window (for its navigation and reload); an error for a
  // window of another kind or one whose web view is gone.
  [[nodiscard]] Result<Webview> own_webview() const;
  [[nodiscard]] Result<Webview> add_child_webview(const WebviewOptions& options, LogicalPosition position,
                                                  LogicalSize size) const;
  struct FoundOrAdded;
  // The window's first web view labelled `options.label`, or else a new child web view as
  // add_child_webview adds it. Looking up and adding are one step on the main thread, so
  // callers on several threads asking for one label get one web view.
  [[nodiscard]] Result<FoundOrAdded> find_or_add_child_webview(const WebviewOptions& options,
                                                               LogicalPosition position, LogicalSize size) const;

  const std::shared_ptr<WindowBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<AppCore> core_;
  std::shared_ptr<WindowBackend> backend_;
};

struct Window::FoundOrAdded {
  Webview webview;
  bool added;  // false: the web view existed already and was left as it was
};

}  // namespace korvi::platform
