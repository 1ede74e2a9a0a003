#include "platform/os/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/os/posix/fd.h"
#include "platform/os/posix/process_tree.h"
#include "platform/os/posix/system_error.h"

extern char** environ;

namespace korvi::platform::os {
namespace {

using posix::errno_text;

using posix::Fd;

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errno_text(errno));
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare program name is looked up in our PATH, as a shell would.
Result<std::string> resolve_program(const std::filesystem::path& program) {
  const std::string name = program.native();
  if (name.empty()) return fail(errno_text(ENOENT));
  if (name.find('/') != std::string::npos) {
    // Made absolute here, so that a relative path still means the same file after the child
    // has changed its working directory.
    std::error_code error;
    auto absolute = std::filesystem::absolute(program, error);
    return error ? name : absolute.native();
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(errno_text(ENOENT));
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  const auto erase_key = [&entries](std::string_view key) {
    std::erase_if(entries, [key](const std::string& entry) {
      return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
             entry[key.size()] == '=';
    });
  };
  for (const auto& [key, value] : command.env_set) {
    erase_key(key);
    entries.push_back(key + "=" + value);
  }
  for (const auto& key : command.env_remove) erase_key(key);
  return entries;
}

std::optional<ExitStatus> decode_status(int raw) {
  if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), std::nullopt};
  if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw)};
  return std::nullopt;
}

// Everything the child needs, built before it starts: between the clone and the exec the
// child runs in our address space on a stack of its own, so it may not allocate, take a lock
// or touch anything another thread of ours may be changing.
struct ChildPlan {
  int in_fd;
  int out_fd;
  int err_fd;
  const char* cwd;  // none keeps ours
  const char* program;
  char* const* argv;
  char* const* envp;
  // Our own id when the child must end with us, else 0.
  pid_t parent;
  // Written by the child when it cannot get to its program; read once it has gone.
  int failed_stage;
  int failed_error;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;
constexpr int kStageParent = 3;

[[noreturn]] void child_fails(ChildPlan& plan, int stage) {
  plan.failed_stage = stage;
  plan.failed_error = errno;
  ::_exit(127);
}

// Runs in the child, sharing our memory until the exec: only async-signal-safe calls, no
// allocation, and nothing written but the plan's failure fields.
int exec_child(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  if (plan.parent != 0) {
    // The signal comes when the thread that started us ends, so such children are started
    // by a thread that lives as long as the process. Should the parent have gone before the
    // signal was set, nobody would send it: then the child goes now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan, kStageParent);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Our handlers would run on memory we share; the child gets the default disposition of
  // every caught signal before any signal can reach it, then an empty mask for its program.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    if (current.sa_handler == SIG_DFL) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move every source above the standard numbers first, so that one dup2 cannot overwrite
  // a source another still needs.
  int sources[3] = {plan.in_fd, plan.out_fd, plan.err_fd};
  for (int& fd : sources) {
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) child_fails(plan, kStageExec);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) child_fails(plan, kStageExec);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fails(plan, kStageChdir);
  // Nothing of ours but the three standard streams survives the exec.
  if (::close_range(3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit limit {};
    const rlim_t max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = 3; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  child_fails(plan, kStageExec);
}

// The child's own stack while it shares our memory.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  ChildStack()
      : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {}
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, kSize);
  }
  [[nodiscard]] bool ok() const { return base_ != MAP_FAILED; }
  // Stacks grow down on every system we build for.
  [[nodiscard]] void* top() const { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_;
};

// Starts the child without copying our address space: fork() of a process with a web
// engine's mappings holds every other thread's page faults while the kernel copies them.
// The calling thread waits (CLONE_VFORK) until the child has exec'd or given up.
Result<pid_t> clone_and_exec(ChildPlan& plan) {
  ChildStack stack;
  if (!stack.ok()) return fail("child stack: " + errno_text(errno));
  // No signal may be handled in the child before it has reset the handlers.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::clone(exec_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail("clone: " + errno_text(clone_error));
  return pid;
}

// The thread that starts every child that must end with us: a parent-death signal follows
// the thread that created the child, and this one never ends.
class LastingSpawner {
 public:
  static LastingSpawner& instance() {
    // Never destroyed, so that it outlives every caller.
    static LastingSpawner* spawner = new LastingSpawner();
    return *spawner;
  }

  // Runs `job` on the spawner's thread and waits for it.
  Result<pid_t> run(const std::function<Result<pid_t>()>& job) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error& error) {
        return fail(std::string("spawner thread: ") + error.what());
      }
      started_ = true;
    }
    std::optional<Result<pid_t>> outcome;
    queue_.push_back(Job{&job, &outcome});
    wake_.notify_all();
    done_.wait(lock, [&outcome] { return outcome.has_value(); });
    return std::move(*outcome);
  }

 private:
  // A caller's job and where its outcome goes; both live on the waiting caller's stack.
  struct Job {
    const std::function<Result<pid_t>()>* body;
    std::optional<Result<pid_t>>* outcome;
  };

  LastingSpawner() = default;

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      const Job job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> result = (*job.body)();
      lock.lock();
      // Stored under the lock: every waiting caller reads its outcome under it whenever it
      // wakes, also when the wake was for another caller's job.
      *job.outcome = std::move(result);
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job> queue_;
  bool started_ = false;
};

}  // namespace

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  if (!is_open()) return fail("pipe is closed");
  while (true) {
    const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

void PipeReader::close() {
  if (is_open()) ::close(static_cast<int>(native_));
  native_ = kInvalid;
}

void Process::release() {
  stdout_.close();
  stderr_.close();
  if (pid_ == 0 || status_) {
    pid_ = 0;
    return;
  }
  const auto ended = try_wait();
  if (ended && !*ended) {
    // Still running: reap it once it ends, so that no zombie stays behind.
    const pid_t pid = static_cast<pid_t>(pid_);
    try {
      std::thread([pid] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // Without a thread the child stays a zombie until we exit; nothing else is lost.
    }
  }
  pid_ = 0;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (status_) return status_;
  if (pid_ == 0) return fail("no process");
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &raw, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>();
    if (r > 0) {
      status_ = decode_status(raw);
      return status_;
    }
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

Result<ExitStatus> Process::wait() {
  if (status_) return *status_;
  if (pid_ == 0) return fail("no process");
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &raw, 0);
    if (r > 0) {
      if (auto status = decode_status(raw)) {
        status_ = status;
        return *status_;
      }
      continue;
    }
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

Status Process::notify_on_exit(std::function<void()> ended) {
  if (status_) return fail("the process has ended already");
  if (pid_ == 0) return fail("no process");
  // A descriptor of the process itself: it cannot come to name another process, and it
  // turns readable when the process ends, without reaping it.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid_), 0));
  if (fd < 0) return fail("pidfd_open: " + errno_text(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  try {
    std::thread([fd, ended = std::move(ended)] {
      pollfd entry{fd, POLLIN, 0};
      while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
      ended();
    }).detach();
  } catch (const std::system_error& error) {
    ::close(fd);
    return fail(std::string("thread: ") + error.what());
  }
  return {};
}

Result<ExitStatus> Process::kill_tree() {
  // Only a child known to be unreaped is signalled: any other id may belong to a stranger.
  const auto ended = try_wait();
  if (!ended) return fail(ended.error());
  if (*ended) return **ended;
  posix::kill_process_tree(static_cast<pid_t>(pid_));
  return wait();
}

Result<Process> spawn(const Command& command) {
  auto program = resolve_program(command.program);
  if (!program) return fail(std::move(program).error());

  // Everything the child needs is built before it starts: it may not allocate.
  std::vector<std::string> arg_texts;
  arg_texts.reserve(command.args.size() + 1);
  arg_texts.push_back(command.program.native());
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = command.working_dir ? command.working_dir->native() : std::string();

  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return fail("/dev/null: " + errno_text(errno));
  Fd out_read, out_write, err_read, err_write;
  if (command.stdout_mode == Stream::Pipe) {
    auto p = make_pipe();
    if (!p) return fail(std::move(p).error());
    out_read = std::move(p->first);
    out_write = std::move(p->second);
  }
  if (command.stderr_mode == Stream::Pipe) {
    auto p = make_pipe();
    if (!p) return fail(std::move(p).error());
    err_read = std::move(p->first);
    err_write = std::move(p->second);
  }
  const auto target = [&null](Stream mode, const Fd& pipe_end) {
    switch (mode) {
      case Stream::Null: return null.get();
      case Stream::Pipe: return pipe_end.get();
      case Stream::Inherit: break;
    }
    return -1;
  };
  const int out_fd = target(command.stdout_mode, out_write);
  const int err_fd = target(command.stderr_mode, err_write);
  const bool ends_with_us = command.lifetime == Lifetime::EndsWithUs;
  ChildPlan plan{null.get(),    out_fd,      err_fd, command.working_dir ? cwd.c_str() : nullptr,
                 program->c_str(), argv.data(), envp.data(), ends_with_us ? ::getpid() : 0, 0, 0};
  auto started = ends_with_us ? LastingSpawner::instance().run([&plan] { return clone_and_exec(plan); })
                              : clone_and_exec(plan);
  if (!started) return fail(std::move(started).error());
  const pid_t pid = *started;

  out_write.reset();
  err_write.reset();
  if (plan.failed_stage != 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    if (plan.failed_stage == kStageParent) return fail("parent-death signal: " + errno_text(plan.failed_error));
    if (plan.failed_stage == kStageChdir) {
      return fail("working directory " + cwd + ": " + errno_text(plan.failed_error));
    }
    return fail(errno_text(plan.failed_error));
  }

  Process process;
  process.pid_ = static_cast<ProcessId>(pid);
  process.stdout_ = PipeReader(out_read.release());
  process.stderr_ = PipeReader(err_read.release());
  return process;
}

ProcessId current_process_id() { return static_cast<ProcessId>(::getpid()); }

bool process_ending(ProcessId pid) {
  // The kernel marks a process as exiting before it closes its files, and it stays a zombie
  // until it is waited for: both show in its stat line, after the name in parentheses, as the
  // state (field 3) and the flags (field 9).
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return false;
  std::istringstream fields(line.substr(name_end + 1));
  std::string state, skipped;
  unsigned long flags = 0;
  fields >> state;
  for (int field = 4; field < 9; ++field) fields >> skipped;
  fields >> flags;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return state == "Z" || state == "X" || (fields && (flags & kExiting) != 0);
}

}  // namespace korvi::platform::os
