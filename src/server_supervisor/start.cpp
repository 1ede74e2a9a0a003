#include <chrono>
#include <system_error>
#include <thread>

#include "platform/core/fatal.h"
#include "platform/os/listeners.h"
#include "platform/os/paths.h"
#include "platform/os/tcp.h"
#include "platform/url/bad_port.h"
#include "ready_probe/ready_probe.h"
#include "server_supervisor/server_supervisor.h"

namespace korvi {
namespace {

namespace os = platform::os;

constexpr std::string_view kEnvFiles[] = {".env", ".env.local"};
constexpr auto kPortTestTimeout = std::chrono::seconds(1);

// A port is free when a connection to it is refused (or fails otherwise), no program is
// listed as listening on it, and a listener can be opened on it. One whose connection is
// accepted is busy, and so is one that times out: a free loopback port refuses at once, and a
// listener whose accept queue is full lets the connection wait. A refused port can still have
// a listener on another address of it (an IPv6-only one on [::], say), which the readiness
// check would count as a stranger that may take our connections; and it can be held by a
// socket that does not listen (the local end of some program's connection, anywhere in the
// system's range for those), where the server could not listen either. Port 0 is no port: a
// listener there gets whatever port the system picks, so it is passed over, and so is a port
// the web engine refuses to load from (1, 22, 6000, ...), where the server's pages could never
// be shown.
std::optional<std::uint16_t> find_free_port(const SupervisorConfig& config) {
  const std::string host = probe_host(config.host);
  for (std::uint32_t k = 0; k < config.port_attempts; ++k) {
    const std::uint32_t candidate = config.port + k;
    if (candidate > 65535) break;
    const auto port = static_cast<std::uint16_t>(candidate);
    if (port == 0 || platform::url::is_bad_port(port)) continue;
    auto address = os::resolve_first(host, port);
    if (!address) continue;
    if (os::try_connect(*address, kPortTestTimeout) != os::ConnectOutcome::Failed) continue;
    // Tables that cannot be read leave the decision to the other tests.
    if (const auto listed = os::any_listener_on_port(port); listed && *listed) continue;
    // Closed at once: a listener that took no connection leaves nothing behind on the port.
    if (os::TcpListener::listen(*address)) return port;
  }
  return std::nullopt;
}

// The entry's directory; "." when the entry has none (empty, a bare root, or a bare name).
std::filesystem::path working_dir_of(const std::filesystem::path& entry) {
  if (!entry.has_relative_path()) return ".";
  auto parent = entry.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Threads of a server are plain and detached: they end when the pipes reach end of file.
template <class F, class... Args>
void start_detached(F&& body, Args&&... args) {
  try {
    std::thread(std::forward<F>(body), std::forward<Args>(args)...).detach();
  } catch (const std::system_error& error) {
    fatal_stop(std::string("[desktop] 无法启动服务器输出读取线程: ") + error.what());
  }
}

}  // namespace

ServerSupervisor::~ServerSupervisor() { stop_server(*this); }

os::Command server_command(const SupervisorConfig& config, std::uint16_t port,
                           std::string_view shell_token) {
  os::Command command;
  command.program = config.node_path;
  if (const auto cwd = config.env.find("KORVI_DEFAULT_CWD"); cwd != config.env.end()) {
    for (const auto& path : existing_in_dir(cwd->second, kEnvFiles)) {
      command.args.push_back("--env-file-if-exists=" + os::path_text_lossy(path));
    }
  }
  command.args.push_back(os::path_text_lossy(config.server_entry));
  command.working_dir = working_dir_of(config.server_entry);

  std::map<std::string, std::string> env = config.env;
  env["PORT"] = std::to_string(port);
  env["HOSTNAME"] = config.host;
  env["KORVI_AUTOSTART"] = "1";
  env["KORVI_DESKTOP"] = "1";
  env["KORVI_SHELL_TOKEN"] = std::string(shell_token);
  env["KORVI_SHELL_PID"] = std::to_string(os::current_process_id());
  env["KORVI_NODE_BIN"] = os::path_text_lossy(config.node_path);
  command.env_set.assign(env.begin(), env.end());
  command.env_remove = {"ELECTRON_RUN_AS_NODE"};
  command.stdout_mode = os::Stream::Pipe;
  command.stderr_mode = os::Stream::Pipe;
  // The server holds our token and the credential: it never outlives us.
  command.lifetime = os::Lifetime::EndsWithUs;
  return command;
}

std::expected<StartedServer, StartError> start_server(ServerSupervisor& supervisor,
                                                      const SupervisorConfig& config,
                                                      std::string_view shell_token) {
  // A server an earlier start left running goes first.
  stop_server(supervisor);

  // The port is recorded before the server is started.
  const auto port = find_free_port(config);
  if (!port) return std::unexpected(NoFreePort{config.port});
  supervisor.port = *port;

  auto spawned = os::spawn(server_command(config, *port, shell_token));
  if (!spawned) {
    supervisor.port.reset();
    return std::unexpected(ExitedBeforeReady{"[spawn error] " + spawned.error(), std::nullopt});
  }
  os::Process child = std::move(*spawned);

  auto tail = std::make_shared<StderrTail>();
  start_detached(drain_server_stdout, child.take_stdout());
  start_detached(collect_server_stderr, child.take_stderr(), tail);

  const auto ready = wait_until_ready(child, config.host, *port, config.ready_timeout_ms);
  const auto final_state = child.try_wait();
  const bool ended = final_state && final_state->has_value();
  const std::optional<int> exit_code = ended ? (*final_state)->code : std::nullopt;

  // A server that has ended is not ready, whatever answered the probe.
  if (ready == ReadyOutcome::Ready && !ended) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    const auto hook = supervisor.on_server_end;
    auto watched = child.notify_on_exit([flag, stopping, hook] {
      flag->store(true);
      if (hook) hook(flag, stopping->load() ? ServerEnd::Stopped : ServerEnd::Ended);
    });
    if (watched) {
      const os::ProcessId pid = child.id();
      supervisor.child = std::move(child);
      supervisor.ended = flag;
      supervisor.stopping = stopping;
      return StartedServer{"http://" + probe_host(config.host) + ":" + std::to_string(*port), *port, pid, flag};
    }
    // A server whose end we could not learn of would stay trusted after it: not started.
    supervisor.child = std::move(child);
    stop_server(supervisor);
    return std::unexpected(ExitedBeforeReady{"[spawn error] " + watched.error(), std::nullopt});
  }
  supervisor.child = std::move(child);

  // An exit code wins over a time-out: the server did end.
  stop_server(supervisor);
  std::string stderr_tail = tail->copy();
  if (exit_code) return std::unexpected(ExitedBeforeReady{std::move(stderr_tail), *exit_code});
  if (ready == ReadyOutcome::TimedOut) {
    return std::unexpected(ReadyTimeout{config.ready_timeout_ms});
  }
  return std::unexpected(ExitedBeforeReady{std::move(stderr_tail), std::nullopt});
}

std::optional<std::uint16_t> running_port(const ServerSupervisor& supervisor) {
  if (supervisor.ended && supervisor.ended->load()) return std::nullopt;
  return supervisor.port;
}

void stop_server(ServerSupervisor& supervisor) {
  std::optional<os::Process> child = std::exchange(supervisor.child, std::nullopt);
  if (supervisor.stopping) supervisor.stopping->store(true);
  supervisor.port.reset();
  supervisor.ended.reset();
  supervisor.stopping.reset();
  if (!child) return;
  const auto state = child->try_wait();
  if (!state || !*state) (void)child->kill_tree();
  (void)child->wait();
}

}  // namespace korvi
