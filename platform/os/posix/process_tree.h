// Forcible stop of a process and everything descended from it, by parent links in /proc.
#pragma once

#include <sys/types.h>

#include <vector>

namespace korvi::platform::os::posix {

// Freezes `root` and all of its descendants with SIGSTOP (so none can fork a process we have
// not seen), then ends them all with SIGKILL. `root` must be our own child that has not been
// reaped, so that its id cannot have been reused. Does not wait for anything.
void kill_process_tree(pid_t root);

// `root` and every process descended from it that /proc shows now, root first.
[[nodiscard]] std::vector<pid_t> process_tree(pid_t root);

}  // namespace korvi::platform::os::posix
