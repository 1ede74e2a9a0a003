// The start page as the build embedded it from the frontend folder.
#pragma once

#include "platform/assets/assets.h"

namespace korvi::config {

// The start page's files ("/index.html", "/app.js", "/style.css") and their hash sources.
// Generated while building; the bytes live in the program's constant data.
[[nodiscard]] platform::assets::StartPageAssets start_page_assets();

}  // namespace korvi::config
