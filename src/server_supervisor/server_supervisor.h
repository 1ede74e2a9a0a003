// The local web application's server: its start parameters, its start on a free loopback
// port with its arguments and environment, the readers of its output pipes, the wait until
// it answers, and the forcible stop of its whole process tree.
//
// `ServerSupervisor` is the record of the running server. Whoever owns it keeps it behind
// one lock (the supervisor lock) and calls `start_server` and `stop_server` only while
// holding that lock; the only lock ever taken inside it is a start's own stderr-tail lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/os/process.h"

namespace korvi {

// Start parameters of one server start.
struct SupervisorConfig {
  std::filesystem::path server_entry;
  std::filesystem::path node_path;
  std::string host = "127.0.0.1";
  // The first port to try.
  std::uint16_t port = 31415;
  std::uint16_t port_attempts = 20;
  std::uint64_t ready_timeout_ms = 60000;
  // Extra environment for the server, by key.
  std::map<std::string, std::string> env;
};

// Set once, by the waiter on one started server, when that server has ended (by itself, by a
// crash or a kill, or through stop_server).
using ServerEnded = std::shared_ptr<const std::atomic<bool>>;

// How a started server came to end.
enum class ServerEnd {
  Stopped,  // through stop_server
  Ended,    // by itself, by a crash or by anyone else's kill
};

// The record of the running server. Destroying it stops a recorded server.
struct ServerSupervisor {
  ServerSupervisor() = default;
  ServerSupervisor(const ServerSupervisor&) = delete;
  ServerSupervisor& operator=(const ServerSupervisor&) = delete;
  ~ServerSupervisor();

  std::optional<platform::os::Process> child;
  std::optional<std::uint16_t> port;
  // The ended flag of the recorded server.
  ServerEnded ended;
  // Set by stop_server before it stops the recorded server.
  std::shared_ptr<std::atomic<bool>> stopping;
  // Called on the waiter's thread, without any lock held, once a started server has ended,
  // with that server's flag (already set) and how it ended: whoever keeps something of that
  // server forgets it here. Set once, before the first start.
  std::function<void(const ServerEnded&, ServerEnd)> on_server_end;
};

// The port of the recorded server while it runs: none when nothing is recorded, and none as
// soon as the recorded server has ended, so that a program that binds the port later is never
// taken for it.
[[nodiscard]] std::optional<std::uint16_t> running_port(const ServerSupervisor& supervisor);

struct StartedServer {
  // "http://127.0.0.1:<port>".
  std::string url;
  std::uint16_t port = 0;
  // The server's process: its tree must hold the port for as long as the server is trusted.
  platform::os::ProcessId pid = 0;
  // Set as soon as this server has ended.
  ServerEnded ended;
};

// No candidate port was free.
struct NoFreePort {
  std::uint16_t from_port = 0;
};
// The server could not be started, or it ended before it answered.
struct ExitedBeforeReady {
  std::string stderr_tail;
  std::optional<std::int32_t> exit_code;
};
// The server did not answer in time.
struct ReadyTimeout {
  std::uint64_t timeout_ms = 0;
};
using StartError = std::variant<NoFreePort, ExitedBeforeReady, ReadyTimeout>;

// The start-up error title and detail the user is shown for a start error.
[[nodiscard]] std::string start_error_title(const StartError& error);
[[nodiscard]] std::string start_error_detail(const StartError& error);
// Milliseconds as whole seconds, halves rounded away from zero.
[[nodiscard]] std::uint64_t whole_seconds(std::uint64_t milliseconds);

// The parameters for one start: the fixed host, attempts and time-out, the first port from
// "KORVI_DESKTOP_PORT", and the extra environment from our own environment and the stored
// credential (none when nothing is stored). Never fails.
[[nodiscard]] SupervisorConfig build_supervisor_config(
    const std::filesystem::path& server_entry, const std::filesystem::path& node_path,
    const std::optional<std::string>& stored_credential);

// The command that starts the server on `port`: node with the env-file arguments and the
// entry, in the entry's directory, with the configured environment and the start's own keys
// set over ours and "ELECTRON_RUN_AS_NODE" removed; both output streams piped.
[[nodiscard]] platform::os::Command server_command(const SupervisorConfig& config,
                                                   std::uint16_t port,
                                                   std::string_view shell_token);

// Stops a server an earlier start left, finds a free port, starts the server there and waits
// until it answers. On success the server runs and is recorded; on failure nothing of this
// start is left running and the record is empty. Blocks for up to about the time-out.
[[nodiscard]] std::expected<StartedServer, StartError> start_server(
    ServerSupervisor& supervisor, const SupervisorConfig& config, std::string_view shell_token);

// Stops the recorded server's whole process tree forcibly and waits for the server; empties
// the record. Reports nothing.
void stop_server(ServerSupervisor& supervisor);

// The paths of those names that are regular files in the directory (or symbolic links to
// such files) which only the user could have written, on a way (directories and links) that
// only the user could have changed (platform::os::file_trust says Trusted), in the order of
// the names. Each other entry of those names, but for a directory, is left out with one
// "[desktop] " line on standard error that names it and why (and the directory or link on
// the way that failed); a missing or unreadable entry is skipped.
[[nodiscard]] std::vector<std::filesystem::path> existing_in_dir(
    std::string_view directory, std::span<const std::string_view> names);

// The newest error output of one start: at most 4096 bytes whenever its lock is free,
// beginning at a character boundary.
class StderrTail {
 public:
  static constexpr std::size_t kLimit = 4096;
  void append(std::string_view text);
  [[nodiscard]] std::string copy() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Appends UTF-8 text to a tail and keeps only its newest kLimit bytes, cut forward to the next
// character boundary.
void append_to_tail(std::string& tail, std::string_view text);

// Bodies of the two reader threads of a server: the error output goes to the tail, the
// standard output is read and dropped so that the server never blocks on a full pipe.
void collect_server_stderr(platform::os::PipeReader pipe, std::shared_ptr<StderrTail> tail);
void drain_server_stdout(platform::os::PipeReader pipe);

}  // namespace korvi
