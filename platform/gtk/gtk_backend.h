// The GTK 3 + WebKitGTK backend: real windows and web views on the desktop. Pages of the
// application's own origin are served from the embedded assets under the "korvi" scheme.
#pragma once

#include <memory>

#include "platform/app/backend.h"

namespace korvi::platform::gtk {

std::unique_ptr<Backend> make_gtk_backend();

}  // namespace korvi::platform::gtk
