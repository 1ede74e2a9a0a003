/*
 * Wraps one GTK toplevel window as a backend window. The constructor applies the creation options,
 * start() connects the signal handlers and shows the window, and the public methods read or change
 * it in physical pixels by multiplying or dividing by GTK's integer scale factor. After the
 * destroy signal runs, window_ is null, and the methods that check it return the destroyed error
 * or an empty value. A window holds either one web view filling it (webview_window_) or a layout
 * on which child web views are placed, and those children are rescaled when the window's size
 * changes. Configure, scale, delete and destroy signals become window events passed to the
 * backend's core.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/gtk/internal.h"

namespace korvi::platform::gtk {

namespace {

// Builds a CSS rule from the colour, scaling alpha from 0–255 to 0–1 (128 gives 0.5020). It adds
// the rule to the widget's own style context at application priority, so it overrides theme
// backgrounds.
void apply_background(GtkWidget* widget, const Rgba& colour) {
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  char css[160];
  std::snprintf(css, sizeof css, "* { background-color: rgba(%u,%u,%u,%.4f); }", unsigned(colour.r),
                unsigned(colour.g), unsigned(colour.b), colour.a / 255.0);
  gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Shared failure for the Status-returning methods once window_ is null; the Result-returning
// methods build the same text with fail directly.
Status destroyed_error() { return fail("the window has been destroyed"); }

// GTK gives a window that is not resizable the size its widget asks for, and 200 by 200
// when that is nothing: so its size is set as the window's own request.
void fix_size(GtkWindow* window, int width, int height) {
  // Each side is raised to at least 1, so a zero or negative size requests 1 pixel instead of
  // reaching GTK's -1, which unsets the request.
  gtk_widget_set_size_request(GTK_WIDGET(window), std::max(width, 1), std::max(height, 1));
}

// X11 carries positions as signed and sizes as unsigned 16-bit numbers, and a size above
// 32767 is refused: larger values would wrap around (1e12 became -1).
int x11_position(std::int64_t value) { return int(std::clamp<std::int64_t>(value, INT16_MIN, INT16_MAX)); }
// Sizes stay between 1 and 32767, so a zero width becomes 1.
int x11_size(std::int64_t value) { return int(std::clamp<std::int64_t>(value, 1, INT16_MAX)); }

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkBackendImpl* backend, const WindowOptions& options, bool webview_window)
    : backend_(backend),
      label_(options.label),
      webview_window_(webview_window),
      background_(options.background),
      visible_at_start_(options.visible) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options.title.c_str());
  gtk_window_set_resizable(window_, options.resizable);
  if (!options.resizable) {
    fix_size(window_, int(std::lround(options.inner_size.width)), int(std::lround(options.inner_size.height)));
  }
  gtk_window_set_decorated(window_, options.decorations);
  gtk_window_set_focus_on_map(window_, options.focus_on_create);
  gtk_window_set_skip_taskbar_hint(window_, options.skip_taskbar);
  gtk_window_set_default_size(window_, int(std::lround(options.inner_size.width)),
                              int(std::lround(options.inner_size.height)));
  if (options.position) {
    place_at({x11_position(std::llround(options.position->x)), x11_position(std::llround(options.position->y))});
  }
  if (options.background) apply_background(GTK_WIDGET(window_), *options.background);
  // last_size_ is the reference that follow_size scales child web views against, and on_configure
  // compares it with GTK's size to detect a resize.
  last_size_ = options.inner_size;
  if (!webview_window_) {
    // A layout does not ask for its children's sizes, so the window stays free to shrink
    // below the web views placed on it.
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window_), layout_);
    gtk_widget_show(layout_);
  }
}

GtkWindowImpl::~GtkWindowImpl() = default;

// Signals are connected here with this as user data, and each handler casts it back, so the object
// must stay alive while the window can emit them. The scale is sampled before showing, so on_scale
// reports only later changes.
void GtkWindowImpl::start() {
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkWindowImpl::on_configure), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWindowImpl::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkWindowImpl::on_destroy), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkWindowImpl::on_scale), this);
  last_scale_ = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  if (visible_at_start_) gtk_widget_show(GTK_WIDGET(window_));
}

// Returns an empty string both after destruction and when GTK has no title.
std::string GtkWindowImpl::title() {
  if (!window_) return {};
  const char* title = gtk_window_get_title(window_);
  return title ? title : "";
}

Status GtkWindowImpl::set_title(const std::string& title) {
  if (!window_) return destroyed_error();
  gtk_window_set_title(window_, title.c_str());
  return {};
}

// GTK reports the size in logical pixels, and multiplying by the integer scale gives physical
// ones: 800 by 600 at scale 2 becomes 1600 by 1200. Negative values are taken as 0 before the
// unsigned conversion.
Result<PhysicalSize> GtkWindowImpl::inner_size() {
  if (!window_) return fail("the window has been destroyed");
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalSize{std::uint32_t(std::max(width, 0) * scale), std::uint32_t(std::max(height, 0) * scale)};
}

Result<PhysicalPosition> GtkWindowImpl::outer_position() {
  if (!window_) return fail("the window has been destroyed");
  int x = 0, y = 0;
  gtk_window_get_position(window_, &x, &y);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalPosition{x * scale, y * scale};
}

// Division truncates toward zero, so at scale 2 a physical x of 101 places the window at logical
// 50, and -101 places it at -50.
Status GtkWindowImpl::set_outer_position(PhysicalPosition position) {
  if (!window_) return destroyed_error();
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  place_at({x11_position(position.x / scale), x11_position(position.y / scale)});
  return {};
}

// Every programmatic move goes through here, so show() can put a hidden window back at the last
// requested position.
void GtkWindowImpl::place_at(GdkPoint position) {
  placed_at_ = position;
  gtk_window_move(window_, position.x, position.y);
}

Result<PhysicalRect> GtkWindowImpl::outer_rect() {
  if (!window_) return fail("the window has been destroyed");
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  return PhysicalRect{{x * scale, y * scale},
                      {std::uint32_t(std::max(width, 0) * scale), std::uint32_t(std::max(height, 0) * scale)}};
}

// Size and position become logical pixels by truncating division and are then clamped for X11. A
// non-resizable window takes its size from its size request, so that request is updated before the
// resize.
Status GtkWindowImpl::set_outer_rect(const PhysicalRect& rect) {
  if (!window_) return destroyed_error();
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  int width = x11_size(rect.size.width / std::uint32_t(scale));
  int height = x11_size(rect.size.height / std::uint32_t(scale));
  place_at({x11_position(rect.position.x / scale), x11_position(rect.position.y / scale)});
  if (!gtk_window_get_resizable(window_)) fix_size(window_, width, height);
  gtk_window_resize(window_, width, height);
  return {};
}

// The value is always whole, since GTK's scale factor is an int.
Result<double> GtkWindowImpl::scale_factor() {
  if (!window_) return fail("the window has been destroyed");
  return double(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

Status GtkWindowImpl::show() {
  if (!window_) return destroyed_error();
  // GTK forgets the position of a window it hides and lets the window manager place it
  // anew when it is shown again: the window goes back where it was put.
  if (!gtk_widget_get_visible(GTK_WIDGET(window_)) && placed_at_) gtk_window_move(window_, placed_at_->x, placed_at_->y);
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

// The current position is recorded only when none was ever placed and the window is visible. This
// gives a later show() a place to return to, while an explicitly placed position is kept.
Status GtkWindowImpl::hide() {
  if (!window_) return destroyed_error();
  if (!placed_at_ && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    GdkPoint here{};
    gtk_window_get_position(window_, &here.x, &here.y);
    placed_at_ = here;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status GtkWindowImpl::focus() {
  if (!window_) return destroyed_error();
  gtk_window_present(window_);
  return {};
}

// gtk_widget_destroy emits destroy synchronously, so on_destroy has cleared window_ before this
// returns, and later calls get the destroyed error.
Status GtkWindowImpl::close() {
  if (!window_) return destroyed_error();
  gtk_widget_destroy(GTK_WIDGET(window_));
  return {};
}

// The owner must be another live GtkWindowImpl. A backend of any other type is reported as
// destroyed too.
Status GtkWindowImpl::set_owner(const std::shared_ptr<WindowBackend>& owner) {
  if (!window_) return destroyed_error();
  auto* host = dynamic_cast<GtkWindowImpl*>(owner.get());
  if (!host || !host->window_) return fail("the owner window has been destroyed");
  if (host == this) return fail("a window cannot own itself");
  gtk_window_set_transient_for(window_, host->window_);
  // An owned window goes away with its owner, shown or hidden, as on the product's system.
  gtk_window_set_destroy_with_parent(window_, TRUE);
  return {};
}

Status GtkWindowImpl::set_shadow(Shadow) {
  if (!window_) return destroyed_error();
  // GTK draws a shadow only around decorations of its own; there is nothing to switch.
  return {};
}

Status GtkWindowImpl::set_ignore_cursor_events(CursorEvents events) {
  if (!window_) return destroyed_error();
  if (events == CursorEvents::Ignore) {
    // An empty input shape lets every click through to the window below.
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nothing);
    cairo_region_destroy(nothing);
  } else {
    // Any value other than Ignore passes a null region, which removes the input shape so the whole
    // window takes input again.
    gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
  }
  return {};
}

// Copies the list as WebviewBackend pointers, so callers share ownership of the views without
// reaching the list itself.
std::vector<std::shared_ptr<WebviewBackend>> GtkWindowImpl::webviews() {
  return {webviews_.begin(), webviews_.end()};
}

// Only a window built with a layout can take child web views. The widget is put on the layout at
// the rounded position and place then gives it the full rectangle. The view is on the list before
// start loads the URL, and it is shown last.
Result<std::shared_ptr<WebviewBackend>> GtkWindowImpl::add_child_webview(const WebviewOptions& options,
                                                                         LogicalPosition position, LogicalSize size) {
  if (!window_) return fail("the window has been destroyed");
  if (webview_window_) return fail("a web-view window holds exactly one web view");
  auto webview = std::make_shared<GtkWebviewImpl>(backend_, weak_from_this(), options);
  gtk_layout_put(GTK_LAYOUT(layout_), webview->widget(), int(std::lround(position.x)), int(std::lround(position.y)));
  webview->place(LogicalRect{position, size});
  webviews_.push_back(webview);
  webview->start(options.url);
  gtk_widget_show(webview->widget());
  return std::shared_ptr<WebviewBackend>(webview);
}

// Used for a web-view window: the single web view is added straight to the window, which makes it
// fill the window, instead of going on a layout. window_ is not checked here.
Result<std::shared_ptr<GtkWebviewImpl>> GtkWindowImpl::attach_own_webview(const WebviewOptions& options) {
  auto webview = std::make_shared<GtkWebviewImpl>(backend_, weak_from_this(), options);
  gtk_container_add(GTK_CONTAINER(window_), webview->widget());
  webviews_.push_back(webview);
  webview->start(options.url);
  gtk_widget_show(webview->widget());
  return webview;
}

// Removes by pointer identity; with no match the list is unchanged.
void GtkWindowImpl::forget_webview(const GtkWebviewImpl* webview) {
  std::erase_if(webviews_, [&](const auto& candidate) { return candidate.get() == webview; });
}

// Each auto-resizing child is scaled by the ratio of new to old size in both position and size.
// Going from 800x600 to 1600x600 moves a view at x 100 to 200 and doubles its width, leaving y and
// height unchanged. With no earlier positive size nothing is scaled, but the new size is still
// stored.
void GtkWindowImpl::follow_size(double width, double height) {
  // Child web views with automatic resizing keep their share of the window.
  if (last_size_.width > 0 && last_size_.height > 0) {
    double sx = width / last_size_.width;
    double sy = height / last_size_.height;
    for (auto& webview : webviews_) {
      // A web-view window's single view fills the window already, so it is never rescaled here.
      if (webview_window_ || webview->auto_resize() == Resize::Off) continue;
      auto rect = webview->bounds();
      if (!rect) continue;
      webview->place(LogicalRect{{rect->position.x * sx, rect->position.y * sy},
                                 {rect->size.width * sx, rect->size.height * sy}});
    }
  }
  last_size_ = {width, height};
}

// Compares GTK's logical size with last_size_ and the physical position with last_position_. The
// first event counts as both resized and moved because have_geometry_ is still false. The resize
// is handled first, and the move event is sent only if window_ survived the handlers run for the
// resize.
gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->window_) return FALSE;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(self->window_, &width, &height);
  gtk_window_get_position(self->window_, &x, &y);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  bool resized = !self->have_geometry_ || std::lround(self->last_size_.width) != width ||
                 std::lround(self->last_size_.height) != height;
  bool moved = !self->have_geometry_ || self->last_position_.x != x * scale || self->last_position_.y != y * scale;
  self->have_geometry_ = true;
  self->last_position_ = {x * scale, y * scale};
  // Keep the handler's view of this window alive while it runs.
  auto keep = self->backend_->find_window(self);
  if (resized) {
    // Runs before the event, so handlers see child web views already rescaled; it also stores the
    // size for the next comparison.
    self->follow_size(width, height);
    WindowEvent event;
    event.label = self->label_;
    event.kind = WindowEventKind::Resized;
    event.size = {std::uint32_t(width * scale), std::uint32_t(height * scale)};
    self->backend_->core().window_event(event);
  }
  if (moved && self->window_) {
    WindowEvent event;
    event.label = self->label_;
    event.kind = WindowEventKind::Moved;
    event.position = self->last_position_;
    self->backend_->core().window_event(event);
  }
  // Returning FALSE lets GTK's default handling of the event go on.
  return FALSE;
}

// Only reports the request to the core. Returning FALSE lets GTK destroy the window, which leads
// to on_destroy and its Destroyed event.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  WindowEvent event;
    event.label = self->label_;
    event.kind = WindowEventKind::CloseRequested;
  self->backend_->core().window_event(event);
  return FALSE;  // the window closes at once
}

// window_ and layout_ are cleared before any event is sent, so calls made from the core's handlers
// see a destroyed window. The keep reference holds this object alive until window_destroyed, which
// is called last, returns.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  auto keep = self->backend_->find_window(self);
  self->window_ = nullptr;
  self->layout_ = nullptr;
  WindowEvent event;
    event.label = self->label_;
    event.kind = WindowEventKind::Destroyed;
  self->backend_->core().window_event(event);
  self->backend_->window_destroyed(self);
}

// Only an actual change of the integer scale raises the event. It carries the new factor and the
// logical size times it, so 800x600 moving to scale 2 reports 1600x1200.
void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowImpl*>(data);
  if (!self->window_) return;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
  if (scale == self->last_scale_) return;
  self->last_scale_ = scale;
  int width = 0, height = 0;
  gtk_window_get_size(self->window_, &width, &height);
  WindowEvent event;
    event.label = self->label_;
    event.kind = WindowEventKind::ScaleFactorChanged;
  event.scale_factor = scale;
  event.size = {std::uint32_t(width * scale), std::uint32_t(height * scale)};
  self->backend_->core().window_event(event);
}

}  // namespace korvi::platform::gtk
