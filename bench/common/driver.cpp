/*
 * Starts one measured program at a time, collects the first line it prints, then removes every
 * process it left behind; small helpers for medians, argument parsing and number text sit beside
 * it. run_for_line builds the child's environment and arguments as owned strings. It forks the
 * child into a new process group with standard output on a pipe, and polls that pipe until a
 * newline, the deadline or end of file; it always finishes with bury. bury relies on the subreaper
 * flag that run_for_line sets, so orphaned grandchildren become this process's to reap.
 */
#include "bench/common/driver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace korvi::bench {

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {

// Kills the group and reaps every descendant that was reparented to us, for up to `limit`.
void bury(pid_t group, std::chrono::milliseconds limit) {
  // A negative pid signals the whole process group, so helpers that stayed in the child's group
  // are killed with it.
  kill(-group, SIGKILL);
  const std::int64_t deadline = monotonic_ns() + std::int64_t(limit.count()) * 1'000'000;
  for (;;) {
    int status = 0;
    // waitpid(-1) reaps any child, reparented descendants included; the loop ends on ECHILD,
    // meaning none is left, or at the deadline.
    pid_t reaped = waitpid(-1, &status, WNOHANG);
    if (reaped < 0 && errno == ECHILD) return;
    // While children keep being reaped, the loop goes on without sleeping.
    if (reaped > 0) continue;
    if (monotonic_ns() > deadline) return;
    // Helpers may have left the group; a second round catches those started late.
    kill(-group, SIGKILL);
    usleep(2000);
  }
}

}  // namespace

ChildRun run_for_line(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                      std::chrono::milliseconds timeout, const std::string& log_path) {
  ChildRun run;
  // Orphaned descendants are reparented to this process instead of init, which is what lets bury
  // wait for them; the flag stays set after the call.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) env_text.emplace_back(*entry);
  for (const auto& extra : extra_env) {
    // The name keeps its '=', e.g. "HOME=/tmp" gives "HOME=", so an inherited "HOMEDIR=" entry is
    // not removed.
    std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(name); });
    env_text.push_back(extra);
  }
  std::vector<char*> envp;
  // These pointers point into env_text and args, which are not changed again before execve, so
  // they stay valid.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps the driver's ends out of the executed program; dup2 clears the flag on
  // descriptors 0, 1 and 2 in the child.
  if (pipe2(out, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  // If the log cannot be opened, the child keeps the driver's standard error.
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Taken before fork, so the figure includes both fork and exec.
  run.started_ns = monotonic_ns();
  pid_t pid = fork();
  if (pid == 0) {
    // The child's own group lets bury reach it and everything it starts without signalling the
    // driver.
    setpgid(0, 0);
    dup2(null_in, 0);
    dup2(out[1], 1);
    if (log >= 0) dup2(log, 2);
    execve(argp[0], argp.data(), envp.data());
    // Reached only if execve failed; the message goes to the log, and exit code 127 reports the
    // failure.
    dprintf(2, "cannot run %s: %s\n", argp[0], std::strerror(errno));
    _exit(127);
  }
  // The parent closes its write end so that read sees end of file once the child and its
  // descendants close standard output.
  close(out[1]);
  if (log >= 0) close(log);
  if (null_in >= 0) close(null_in);
  if (pid < 0) {
    close(out[0]);
    run.failure = std::string("fork: ") + std::strerror(errno);
    return run;
  }
  setpgid(pid, pid);  // also from here, so the group exists whichever side runs first

  std::string buffer;
  const std::int64_t deadline = run.started_ns + std::int64_t(timeout.count()) * 1'000'000;
  for (;;) {
    // The buffer is checked before waiting, so a line that is already in it ends the loop; text
    // after the first newline is discarded.
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      run.line = buffer.substr(0, end);
      break;
    }
    // Rounded down to whole milliseconds, so less than 1 ms left counts as a timeout.
    std::int64_t left_ms = (deadline - monotonic_ns()) / 1'000'000;
    if (left_ms <= 0) {
      run.failure = "no report within " + std::to_string(timeout.count()) + " ms";
      break;
    }
    pollfd wait{out[0], POLLIN, 0};
    int ready = poll(&wait, 1, int(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout returns to the top, where the deadline check ends the loop.
    if (ready <= 0) continue;
    char chunk[4096];
    ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int status = 0;
      run.failure = "the program ended without a report";
      // The exit status is added only if the child can already be reaped; a child that is still
      // alive gets the bare message.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        run.failure += WIFEXITED(status) ? " (exit code " + std::to_string(WEXITSTATUS(status)) + ")"
                                         : " (signal " + std::to_string(WTERMSIG(status)) + ")";
      }
      break;
    }
    buffer.append(chunk, std::size_t(got));
  }
  close(out[0]);
  // Reached after every outcome (line, timeout or end of file), with up to three seconds to clear
  // everything.
  bury(pid, std::chrono::milliseconds(3000));
  return run;
}

// Takes its values by copy so it can sort; empty gives 0, {3,1,2} gives 2, and {4,1,3,2} gives
// (2+3)/2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  // Only indexes present in both vectors are paired: a={2,6} and b={1,2} give ratios {2,3}, whose
  // median is 2.5.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
  return median(std::move(ratios));
}

std::optional<DriverArgs> parse_driver_args(int argc, char** argv, std::string_view count_flag, int default_count,
                                            std::string default_log, std::size_t positional, const char* usage) {
  DriverArgs args{default_count, std::move(default_log), {}};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A flag counts only when a value follows it; a non-numeric count parses to 0, which the check
    // below rejects.
    if (arg == count_flag && i + 1 < argc) {
      args.count = std::atoi(argv[++i]);
    } else if (arg == "--log" && i + 1 < argc) {
      args.log = argv[++i];
    } else {
      args.positional.emplace_back(arg);
    }
  }
  // Any extra or missing positional argument, or a count below 1, prints the usage line and yields
  // nothing.
  if (args.positional.size() != positional || args.count < 1) {
    std::fprintf(stderr, "usage: %s\n", usage);
    return std::nullopt;
  }
  return args;
}

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace korvi::bench
