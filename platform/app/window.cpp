/*
 * Window and Webview are handles over backend objects, and every backend call runs as a job on the
 * main thread through AppCore. on_main returns the job's Status or Result, and on_main_or takes a
 * value of the call's own type for calls that return plain data. Each job captures the backend
 * pointer and its arguments by value, so the object and the data stay alive until the job runs,
 * whichever thread asked. Lists of backends come back from the main thread and are wrapped in
 * handles sharing this handle's core.
 */
#include "platform/app/window.h"

#include "platform/app/app.h"

namespace korvi::platform {

Webview::Webview(std::shared_ptr<AppCore> core, std::shared_ptr<WebviewBackend> backend)
    : core_(std::move(core)), backend_(std::move(backend)) {}

std::string Webview::url() const {
  return core_->on_main_or([b = backend_] { return b->url(); }, std::string());
}
Status Webview::navigate(const std::string& url) const {
  return core_->on_main([b = backend_, url] { return b->navigate(url); });
}
Status Webview::navigate_with_event(const std::string& url, std::string_view event, const Json& payload) const {
  // The event view is copied into a string and the payload is written to JSON text here, because
  // the job may run after the caller's arguments are gone.
  return core_->on_main([core = core_, b = backend_, url, event = std::string(event), json = write_json(payload)]() -> Status {
    // A navigation that fails, such as one refused with kNavigationRefused, returns here, so
    // nothing is kept for a document that will never load.
    KORVI_TRY(b->navigate(url));
    // The engine names a committed document by the address it was asked for, as given here.
    core->keep_for_document(*b, url, event, json);
    return Status{};
  });
}
Status Webview::reload() const {
  return core_->on_main([b = backend_] { return b->reload(); });
}
Status Webview::set_auto_resize(Resize resize) const {
  return core_->on_main([b = backend_, resize] { return b->set_auto_resize(resize); });
}
Result<LogicalRect> Webview::bounds() const {
  return core_->on_main([b = backend_] { return b->bounds(); });
}
Status Webview::set_bounds(const LogicalRect& rect) const {
  return core_->on_main([b = backend_, rect] { return b->set_bounds(rect); });
}
Status Webview::show() const {
  return core_->on_main([b = backend_] { return b->show(); });
}
Status Webview::hide() const {
  return core_->on_main([b = backend_] { return b->hide(); });
}
Status Webview::focus() const {
  return core_->on_main([b = backend_] { return b->focus(); });
}
Status Webview::close() const {
  return core_->on_main([b = backend_] { return b->close(); });
}
void Webview::open_devtools() const {
  (void)core_->on_main([b = backend_]() -> Status {
    b->open_devtools();
    return {};
  });
}
Status Webview::eval(const std::string& script) const {
  return core_->on_main([b = backend_, script] { return b->eval(script); });
}

Window::Window(std::shared_ptr<AppCore> core, std::shared_ptr<WindowBackend> backend)
    : core_(std::move(core)), backend_(std::move(backend)) {}

std::string Window::title() const {
  return core_->on_main_or([b = backend_] { return b->title(); }, std::string());
}
Status Window::set_title(const std::string& title) const {
  return core_->on_main([b = backend_, title] { return b->set_title(title); });
}
Result<PhysicalSize> Window::inner_size() const {
  return core_->on_main([b = backend_] { return b->inner_size(); });
}
Result<PhysicalPosition> Window::outer_position() const {
  return core_->on_main([b = backend_] { return b->outer_position(); });
}
Status Window::set_outer_position(PhysicalPosition position) const {
  return core_->on_main([b = backend_, position] { return b->set_outer_position(position); });
}
Result<PhysicalRect> Window::outer_rect() const {
  return core_->on_main([b = backend_] { return b->outer_rect(); });
}
Status Window::set_outer_rect(const PhysicalRect& rect) const {
  return core_->on_main([b = backend_, rect] { return b->set_outer_rect(rect); });
}
Result<double> Window::scale_factor() const {
  return core_->on_main([b = backend_] { return b->scale_factor(); });
}
std::optional<Rgba> Window::background() const {
  return core_->on_main_or([b = backend_] { return b->background(); }, std::optional<Rgba>());
}
Status Window::show() const {
  return core_->on_main([b = backend_] { return b->show(); });
}
Status Window::hide() const {
  return core_->on_main([b = backend_] { return b->hide(); });
}
Status Window::focus() const {
  return core_->on_main([b = backend_] { return b->focus(); });
}
Status Window::close() const {
  return core_->on_main([b = backend_] { return b->close(); });
}
Status Window::set_owner(const Window& owner) const {
  // The owner's backend is captured too, so both windows are reached on the main thread within the
  // same job.
  return core_->on_main([b = backend_, o = owner.backend_] { return b->set_owner(o); });
}
Status Window::set_shadow(Shadow shadow) const {
  return core_->on_main([b = backend_, shadow] { return b->set_shadow(shadow); });
}
Status Window::set_ignore_cursor_events(CursorEvents events) const {
  return core_->on_main([b = backend_, events] { return b->set_ignore_cursor_events(events); });
}

std::vector<Webview> Window::webviews() const {
  // An empty list is the fallback, which gives no handles at all.
  auto backends = core_->on_main_or([b = backend_] { return b->webviews(); },
                                    std::vector<std::shared_ptr<WebviewBackend>>());
  std::vector<Webview> out;
  out.reserve(backends.size());
  for (auto& webview : backends) out.emplace_back(core_, std::move(webview));
  return out;
}

Result<Webview> Window::own_webview() const {
  // The window's own web view is the one sharing its label; when the window holds web views but
  // none with that label, it has been closed.
  if (!backend_->is_webview_window()) return fail("window " + label() + " is not a web-view window");
  for (auto& webview : webviews()) {
    if (webview.label() == label()) return webview;
  }
  return fail("the web view of window " + label() + " has been closed");
}

Result<Webview> Window::add_child_webview(const WebviewOptions& options, LogicalPosition position,
                                          LogicalSize size) const {
  auto added = core_->on_main(
      [b = backend_, options, position, size] { return b->add_child_webview(options, position, size); });
  if (!added) return fail(added.error());
  return Webview(core_, std::move(*added));
}

Result<Window::FoundOrAdded> Window::find_or_add_child_webview(const WebviewOptions& options,
                                                              LogicalPosition position, LogicalSize size) const {
  using Backends = std::pair<std::shared_ptr<WebviewBackend>, bool>;
  // The search and the add run in one main-thread job, so no other main-thread job can add the
  // same label between them. For example, an existing "panel" is returned with false, and the
  // position and size are unused; otherwise the new web view comes back with true.
  auto decided = core_->on_main([b = backend_, options, position, size]() -> Result<Backends> {
    for (auto& webview : b->webviews()) {
      if (webview->label() == options.label) return Backends{webview, false};
    }
    auto added = b->add_child_webview(options, position, size);
    if (!added) return fail(added.error());
    return Backends{std::move(*added), true};
  });
  if (!decided) return fail(decided.error());
  // The bool tells the caller whether the web view was created by this call.
  return FoundOrAdded{Webview(core_, std::move(decided->first)), decided->second};
}

}  // namespace korvi::platform
