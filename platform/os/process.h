// Child processes: creation with arguments, working directory, environment changes and
// standard streams; exit state without and with waiting; forcible stop of a whole process
// tree; a run with all of its standard output captured.
//
// A child always gets the null device on standard input, and no descriptor or handle of
// ours other than its three standard streams: everything else is closed on exec. A program
// that cannot be started is an error value of `spawn`, never a child that exits at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace korvi::platform::os {

using ProcessId = std::uint32_t;

// Where a child's standard output or standard error goes.
enum class Stream {
  Inherit,  // our own stream
  Null,     // the null device
  Pipe,     // a new pipe whose reading end the caller gets from the Process
};

// Whether a child may outlive us.
enum class Lifetime {
  Independent,  // it runs on after we have ended
  // It ends when we end, however we end. What it starts in turn ends with us on Windows,
  // where the child's job holds its descendants too; on Linux it is not covered (only the
  // child gets the parent-death signal) and is left to the child.
  EndsWithUs,
};

struct Command {
  // A path, or a bare name looked up in PATH.
  std::filesystem::path program;
  // Arguments after the program name, as UTF-8 text.
  std::vector<std::string> args;
  // Working directory of the child; none keeps ours.
  std::optional<std::filesystem::path> working_dir;
  // Set over our own environment, in order (a later entry of the same key wins).
  std::vector<std::pair<std::string, std::string>> env_set;
  // Removed from what the child inherits, applied after env_set.
  std::vector<std::string> env_remove;
  Stream stdout_mode = Stream::Inherit;
  Stream stderr_mode = Stream::Inherit;
  Lifetime lifetime = Lifetime::Independent;
};

struct ExitStatus {
  // The exit code; none when the process was ended by a signal.
  std::optional<int> code;
  // The signal that ended the process, where the system has signals.
  std::optional<int> signal;

  [[nodiscard]] bool success() const { return code == 0; }
};

// The reading end of a pipe from a child. Move-only; closes on destruction.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::intptr_t native) : native_(native) {}
  PipeReader(PipeReader&& other) noexcept : native_(std::exchange(other.native_, kInvalid)) {}
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  [[nodiscard]] bool is_open() const { return native_ != kInvalid; }
  // Reads at most buffer.size() bytes, waiting for at least one; 0 means end of file (every
  // writer has closed its end).
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);
  void close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  std::intptr_t native_ = kInvalid;
};

// A started child. Not safe for concurrent use. Destroying a Process neither stops nor
// waits for the child: one that is still running is reaped in the background once it ends.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // 0 for a default-constructed Process.
  [[nodiscard]] ProcessId id() const { return pid_; }

  // The reading ends of the pipes the command asked for; an empty reader otherwise, or
  // when it was taken already.
  [[nodiscard]] PipeReader take_stdout() { return std::move(stdout_); }
  [[nodiscard]] PipeReader take_stderr() { return std::move(stderr_); }

  // The exit status when the child has ended, none while it is running. Does not block.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended.
  [[nodiscard]] Result<ExitStatus> wait();
  // Calls `ended` once, on a thread of its own, as soon as the child has ended. The child is
  // not reaped by it, so try_wait and wait still give its status. Fails for a child whose end
  // was seen already (there is nothing left to wait for).
  [[nodiscard]] Status notify_on_exit(std::function<void()> ended);
  // Ends the child and every process descended from it forcibly, then waits for the child.
  // A child that has ended already is only waited for.
  [[nodiscard]] Result<ExitStatus> kill_tree();

 private:
  friend Result<Process> spawn(const Command& command);
  void release();

  ProcessId pid_ = 0;
  // The process handle where the system has one apart from the id.
  std::intptr_t handle_ = -1;
  std::optional<ExitStatus> status_;
  PipeReader stdout_;
  PipeReader stderr_;
};

[[nodiscard]] Result<Process> spawn(const Command& command);

struct CapturedRun {
  ExitStatus status;
  // Everything the child wrote to its standard output, as raw bytes.
  std::string stdout_bytes;
};

// Spawns the command with its standard output piped (whatever stdout_mode says), reads all
// of it and waits for the child.
[[nodiscard]] Result<CapturedRun> run_and_capture(const Command& command);

[[nodiscard]] ProcessId current_process_id();

// Whether the process has ended or is on its way out, when its descriptors (its sockets among
// them) may be closed already though nobody has seen it end: true also when no such process
// exists. Meant for a child of ours, whose id is not reused before it is waited for.
[[nodiscard]] bool process_ending(ProcessId pid);

}  // namespace korvi::platform::os
