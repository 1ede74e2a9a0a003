// The parts of child processes that every system shares.
#include "platform/os/process.h"

namespace korvi::platform::os {

// Move assignment closes this reader's own descriptor before taking over the other's, so the old
// one is not left open; the self-check keeps `r = std::move(r)` from closing the descriptor it
// would then keep.
PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, kInvalid);
  }
  return *this;
}

// The moved-from Process is left with id 0, handle -1 and no status, the same state as a
// default-constructed one, so its destructor's release has nothing of the child to act on.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      handle_(std::exchange(other.handle_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // Lets go of whatever child this object held before it takes over the other's.
    release();
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() { release(); }

Result<CapturedRun> run_and_capture(const Command& command) {
  // Works on a copy, so the caller's command keeps its own stdout_mode while the spawned child
  // always writes into a pipe.
  Command piped = command;
  piped.stdout_mode = Stream::Pipe;
  auto process = spawn(piped);
  if (!process) return fail(std::move(process).error());
  PipeReader out = process->take_stdout();
  CapturedRun run;
  char buffer[8192];
  std::string read_error;
  while (true) {
    const auto n = out.read(buffer);
    if (!n) {
      // A read failure ends the loop but does not return, so the child is still waited for and
      // reaped below.
      read_error = n.error();
      break;
    }
    if (*n == 0) break;
    run.stdout_bytes.append(buffer, *n);
  }
  // Closing our end first means a child still writing cannot block the wait.
  out.close();
  auto status = process->wait();
  if (!status) return fail(std::move(status).error());
  // Reported only after a successful wait, so a failed wait's error wins over a read error.
  if (!read_error.empty()) return fail(read_error);
  run.status = *status;
  return run;
}

}  // namespace korvi::platform::os
