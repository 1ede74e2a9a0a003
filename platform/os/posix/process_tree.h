// Forcible stop of a process and everything descended from it, by parent links in /proc.
#pragma once

#include <sys/types.h>

namespace korvi::platform::os::posix {

// Freezes `root` and all of its descendants with SIGSTOP (so none can fork a process we have
// not seen), then ends them all with SIGKILL. `root` must be our own child that has not been
// reaped, so that its id cannot have been reused. Does not wait for anything.
void kill_process_tree(pid_t root);

}  // namespace korvi::platform::os::posix
