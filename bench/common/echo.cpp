/*
 * Attaches the "echo" reply handler either to one content manager or, by walking GTK's widget
 * tree, to every web view in the program's toplevel windows. on_echo turns each message into its
 * string form and replies with that string. add_to_webviews_in recurses through containers and
 * returns how many web views it reached.
 */
#include "bench/common/echo.h"

#include <gtk/gtk.h>

namespace korvi::bench {

namespace {

// The value is replied to as its string form, so a message of 5 comes back as "5"; returning TRUE
// marks the message as handled.
gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

int add_to_webviews_in(GtkWidget* widget) {
  // The search does not go below a web view, and a widget that is not a container adds nothing.
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    add_echo_channel(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget)));
    return 1;
  }
  if (!GTK_IS_CONTAINER(widget)) return 0;
  int count = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child; child = child->next) count += add_to_webviews_in(GTK_WIDGET(child->data));
  g_list_free(children);
  return count;
}

}  // namespace

void add_echo_channel(WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  // The "::echo" detail restricts the signal to messages posted to the handler registered just
  // above.
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(&on_echo), nullptr);
}

int add_echo_to_every_webview() {
  int count = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window; window = window->next) count += add_to_webviews_in(GTK_WIDGET(window->data));
  g_list_free(windows);
  return count;
}

}  // namespace korvi::bench
