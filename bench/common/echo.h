// The bare command channel that the benchmarks compare with: a script-message handler with
// reply named "echo" that answers every message with the message itself.
#pragma once

#include <webkit2/webkit2.h>

namespace korvi::bench {

void add_echo_channel(WebKitUserContentManager* content);

// Adds the echo to the content manager of every web view in the program's toplevel
// windows, found from outside whatever made them; returns how many got it.
int add_echo_to_every_webview();

}  // namespace korvi::bench
