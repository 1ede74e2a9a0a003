// The folder picker command: the native folder chooser, or the stub variable in its place.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "platform/app/app_handle.h"

namespace korvi {

struct NothingPicked {};
struct PickError {
  std::string text;
};
// A folder path (its bytes as the system gives them), nothing, or an error text.
using PickResult = std::variant<std::string, NothingPicked, PickError>;

// The picked folder's path, or none when the user cancelled or no answer came.
std::optional<std::string> pick_directory(const platform::AppHandle& app);

// The answer's text: invalid UTF-8 becomes U+FFFD, an empty path none; an error is written
// to standard error and gives none.
std::optional<std::string> picked_path_text(const PickResult& result);

}  // namespace korvi
