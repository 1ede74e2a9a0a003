// A GTK module that times the first finished page load of any web view in the program it is
// loaded into, from outside: GTK_MODULES=<this file> <program>. It writes
//   load-finished <CLOCK_MONOTONIC ns> <page address>
// on standard output and ends the program at once, so the program itself stays as built.
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

gboolean on_load_changed(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&values[0]));
  const char* uri = webkit_web_view_get_uri(view);
  char line[2048];
  int length = std::snprintf(line, sizeof line, "load-finished %lld %s\n",
                             (long long)now.tv_sec * 1000000000LL + now.tv_nsec, uri ? uri : "");
  if (length > 0) (void)!write(1, line, std::size_t(length) < sizeof line ? std::size_t(length) : sizeof line - 1);
  _exit(0);
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  // The signal exists once the class is initialised; the class stays referenced for good.
  GType type = webkit_web_view_get_type();
  g_type_class_ref(type);
  guint signal = g_signal_lookup("load-changed", type);
  if (signal == 0) {
    std::fprintf(stderr, "load probe: WebKitWebView has no load-changed signal\n");
    return;
  }
  g_signal_add_emission_hook(signal, 0, &on_load_changed, nullptr, nullptr);
}
