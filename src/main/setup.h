// The setup hook: window "main" with the host web view on the start page.
#pragma once

#include <memory>

#include "main/app_state.h"
#include "platform/app/app.h"
#include "platform/app/app_handle.h"
#include "platform/core/result.h"

namespace korvi {

inline constexpr double kMainWidth = 1200;
inline constexpr double kMainHeight = 800;

// Puts the shell's three managed states on the builder; `origin` is shared with setup_shell.
void manage_shell_states(platform::AppBuilder& builder, std::shared_ptr<OriginCell> origin);

[[nodiscard]] Status setup_shell(const platform::AppHandle& app, std::shared_ptr<OriginCell> origin);

// The debug list form of labels: ["main", "x"].
std::string debug_label_list(const std::vector<std::string>& labels);

}  // namespace korvi
