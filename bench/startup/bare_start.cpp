// The baseline of the start-up benchmark: the least a WebKitGTK program does to show
// korvi's start page. One window of the main window's size with one web view that loads
// korvi://localhost/index.html, the same three files served under the same scheme with
// the same Content-Security-Policy header; no page scripts, no command channel.
#include <gtk/gtk.h>

#include "bench/common/bare_page.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  korvi::bench::serve_plain_page(context, nullptr);
  WebKitWebView* view = korvi::bench::open_bare_window(context, nullptr);
  webkit_web_view_load_uri(view, "korvi://localhost/index.html");
  gtk_main();
  return 0;
}
