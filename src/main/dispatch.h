// The application's command handler: matches the shell's command names, takes each
// command's arguments and runs its body at once or as a task.
#pragma once

#include <array>
#include <string_view>

#include "platform/ipc/command.h"

namespace korvi {

// True when the call was taken (it is then answered exactly once); false for a name that is
// none of the shell's, which the platform answers with its not-found text.
bool dispatch_command(platform::CommandCall& call);

// The shell's command names.
extern const std::array<std::string_view, 19> kShellCommands;

}  // namespace korvi
