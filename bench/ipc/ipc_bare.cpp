// The baseline of the command-channel benchmark: a bare WebKitGTK program whose page posts
// to a script-message handler with reply that answers each message with the message
// itself. The page is the bench page, served as korvi serves it; the figures it reports are
// printed as one line and the program ends.
//   korvi_bench_ipc_bare            the bare channel ("bare")
//   korvi_bench_ipc_bare page-api   besides, korvi's page API script on a second bare
//                                   channel whose handler answers every call with a constant
//                                   {"ok":true} ("bare+api"): korvi's page-side work without
//                                   its native side, timed in turn with the echo
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "bench/common/bare_page.h"
#include "bench/common/echo.h"

namespace {

gboolean on_page_api_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void add_script(WebKitUserContentManager* content, std::string_view source) {
  std::string text(source);
  WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool page_api = argc > 1 && std::string_view(argv[1]) == "page-api";
  WebKitWebContext* context = webkit_web_context_new();
  korvi::bench::serve_plain_page(context, [](const std::string& report) {
    std::printf("%s\n", report.c_str());
    std::fflush(stdout);
    _exit(0);
  });
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  korvi::bench::add_echo_channel(content);
  if (page_api) {
    auto api = korvi::bench::korvi_page_api();
    add_script(content, "window.__BENCH_CHANNEL__ = 'bare+api';");
    add_script(content, api.script);
    std::string channel(api.channel);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + channel).c_str(),
                     G_CALLBACK(&on_page_api_call), nullptr);
  }
  WebKitWebView* view = korvi::bench::open_bare_window(context, content);
  webkit_web_view_load_uri(view, "korvi://localhost/index.html");
  gtk_main();
  return 0;
}
