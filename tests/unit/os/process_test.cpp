/*
 * Runs small `/bin/sh` scripts through `spawn` and `run_and_capture` and checks what the child
 * actually received. The checks cover its arguments, working directory, environment, streams and
 * open descriptors, and how a failed start is reported. Further tests cover waiting, exit
 * notification and concurrent starts of children with `Lifetime::EndsWithUs`. `shell` wraps a
 * script in a `Command`, and `captured` runs one and returns its stdout. The two tests that change
 * our own working directory or environment restore them before they finish.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/env.h"

namespace korvi::platform::os {
namespace {

Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

// On a failed run this records a non-fatal failure and returns an empty string, so the caller's
// comparison fails as well.
std::string captured(const Command& command) {
  auto run = run_and_capture(command);
  EXPECT_TRUE(run) << run.error();
  return run ? run->stdout_bytes : std::string();
}

TEST(Process, PassesArgumentsUnchanged) {
  // With `sh -c`, the first argument after the script becomes `$0`, so "sh" is not printed. Every
  // later one is bracketed, so the empty argument shows as `[]`, and `*` and `$HOME` come through
  // unexpanded.
  Command command = shell("for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  command.args.insert(command.args.end(), {"sh", "one two", "", "*", "$HOME", "\xE4\xBD\xA0"});
  EXPECT_EQ(captured(command), "[one two][][*][$HOME][\xE4\xBD\xA0]");
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  Command command = shell("pwd -P");
  command.working_dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  EXPECT_EQ(captured(command), command.working_dir->native() + "\n");
}

TEST(Process, RelativeProgramPathIsResolvedBeforeChangingDirectory) {
  const auto old = std::filesystem::current_path();
  // The relative program `./sh` only exists relative to `/bin`. If it were resolved after the
  // child moved to `/`, it would name `/sh`.
  std::filesystem::current_path("/bin");
  Command command;
  command.program = "./sh";
  command.args = {"-c", "echo ran"};
  command.working_dir = "/";
  auto run = run_and_capture(command);
  // The directory is restored before any assertion, so a failing one cannot leave later tests
  // running in `/bin`.
  std::filesystem::current_path(old);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "ran\n");
}

TEST(Process, MissingWorkingDirectoryIsAnError) {
  Command command = shell("true");
  command.working_dir = "/nonexistent/korvi-dir";
  auto process = spawn(command);
  ASSERT_FALSE(process);
  EXPECT_NE(process.error().find("/nonexistent/korvi-dir"), std::string::npos) << process.error();
}

TEST(Process, EnvironmentAdditionsAndRemovals) {
  ASSERT_TRUE(set_env("KORVI_TEST_INHERITED", "kept"));
  ASSERT_TRUE(set_env("KORVI_TEST_REMOVED", "gone?"));
  ASSERT_TRUE(set_env("KORVI_TEST_REPLACED", "old"));
  Command command = shell(
      "echo \"${KORVI_TEST_INHERITED-unset}|${KORVI_TEST_REMOVED-unset}|"
      "${KORVI_TEST_REPLACED-unset}|${KORVI_TEST_ADDED-unset}\"");
  // The name `KORVI_TEST_REPLACED` is set twice and the later value, "new", is expected. The value
  // "a=b c" must pass through with its `=` and space intact.
  command.env_set = {{"KORVI_TEST_REPLACED", "first"}, {"KORVI_TEST_ADDED", "a=b c"},
                     {"KORVI_TEST_REPLACED", "new"}};
  command.env_remove = {"KORVI_TEST_REMOVED"};
  // The `-unset` defaults tell an absent variable from an empty one. The removed variable comes
  // out unset even though our own environment still has it.
  EXPECT_EQ(captured(command), "kept|unset|new|a=b c\n");
  // Our own environment is untouched.
  EXPECT_EQ(read_env("KORVI_TEST_REMOVED").value_or(""), "gone?");
  EXPECT_FALSE(read_env("KORVI_TEST_ADDED"));
  for (auto name : {"KORVI_TEST_INHERITED", "KORVI_TEST_REMOVED", "KORVI_TEST_REPLACED"}) {
    ASSERT_TRUE(unset_env(name));
  }
}

TEST(Process, PipesStdoutAndStderrSeparately) {
  Command command = shell("printf out; printf err >&2; exit 3");
  command.stdout_mode = Stream::Pipe;
  command.stderr_mode = Stream::Pipe;
  auto process = spawn(command);
  ASSERT_TRUE(process) << process.error();
  // `drain` reads until a zero-length read (end of file) or a failed read, which ends the loop
  // with an empty result.
  const auto drain = [](PipeReader pipe) {
    std::string text;
    char buffer[64];
    while (auto n = pipe.read(buffer)) {
      if (*n == 0) break;
      text.append(buffer, *n);
    }
    return text;
  };
  EXPECT_EQ(drain(process->take_stdout()), "out");
  EXPECT_EQ(drain(process->take_stderr()), "err");
  auto status = process->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());
}

TEST(Process, StdinIsTheNullDevice) {
  // `cat` sees end of file at once on the null device and prints nothing. A stdin still connected
  // to a terminal or pipe would keep it waiting.
  EXPECT_EQ(captured(shell("cat; echo end")), "end\n");
}

TEST(Process, NullStreamsDiscardOutput) {
  Command command = shell("echo lost; echo lost >&2");
  command.stdout_mode = Stream::Null;
  command.stderr_mode = Stream::Null;
  auto process = spawn(command);
  ASSERT_TRUE(process) << process.error();
  // With `Stream::Null` no pipe is made, so the reader taken is not open.
  EXPECT_FALSE(process->take_stdout().is_open());
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Process, ProgramThatCannotBeExecutedIsAnErrorValue) {
  // These are an absolute path that does not exist, a bare name not found on `PATH`, a file that
  // is not executable, and a directory.
  for (const char* program : {"/nonexistent/program", "korvi-no-such-program-on-path", "/etc/passwd",
                              "/tmp"}) {
    Command command;
    command.program = program;
    auto process = spawn(command);
    EXPECT_FALSE(process) << program;
  }
}

TEST(Process, BareNameIsFoundOnPath) {
  Command command;
  command.program = "echo";
  command.args = {"found"};
  EXPECT_EQ(captured(command), "found\n");
}

TEST(Process, ChildDoesNotInheritOurDescriptors) {
  // A descriptor opened without close-on-exec, as a careless library might.
  const int fd = ::open("/dev/null", O_RDONLY);
  // The descriptor must be above 0 to 2, so the check below looks at a number the child would have
  // only by inheriting it.
  ASSERT_GE(fd, 3);
  const std::string check = "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo open || echo closed";
  EXPECT_EQ(captured(shell(check)), "closed\n");
  ::close(fd);
}

std::atomic<int> forks_seen{0};

// fork() runs the fork handlers, and copies the address space; a child started without that
// copy runs none of them.
TEST(Process, StartsChildrenWithoutForkingOurAddressSpace) {
  // The variable is static so the handler is registered once per process even when the test is
  // repeated, since `pthread_atfork` registrations cannot be removed.
  static const int registered = ::pthread_atfork([] { ++forks_seen; }, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  const int before = forks_seen.load();
  Command command = shell("echo ran");
  EXPECT_EQ(captured(command), "ran\n");
  Command missing;
  missing.program = "/nonexistent/program";
  EXPECT_FALSE(spawn(missing));
  // The counter must be unchanged after both a successful start and a failed one.
  EXPECT_EQ(forks_seen.load(), before);
}

TEST(Process, TryWaitReportsRunningThenExitCode) {
  // `exec` makes the sleep itself the child, and 0.3 seconds leaves `try_wait` time to find it
  // still running.
  auto process = spawn(shell("exec sleep 0.3"));
  ASSERT_TRUE(process) << process.error();
  auto running = process->try_wait();
  ASSERT_TRUE(running) << running.error();
  // An empty inner result means the child has not ended yet.
  EXPECT_FALSE(*running);
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // The reaped state stays readable.
  auto again = process->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 0);
  EXPECT_GT(process->id(), 0u);
}

TEST(Process, SignalledChildHasNoExitCode) {
  // `$$` is the shell's own id, so it kills itself with signal 9 and has no exit code.
  auto process = spawn(shell("kill -9 $$"));
  ASSERT_TRUE(process);
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, 9);
}

TEST(Process, EndOfTheChildIsNotifiedOnceWithoutTakingItsStatus) {
  auto process = spawn(shell("exit 7"));
  ASSERT_TRUE(process) << process.error();
  std::promise<void> ended;
  ASSERT_TRUE(process->notify_on_exit([&ended] { ended.set_value(); }));
  // The callback fires once the child ends. Getting code 7 from `wait` afterwards shows the
  // notification did not consume the status. A second registration after reaping is refused.
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto status = process->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(process->notify_on_exit([] {}));
}

TEST(Process, ChildrenThatEndWithUsStartFromManyThreadsAtOnce) {
  // One lasting thread starts every such child for all callers: each caller must get the
  // outcome of its own start, a failed one included, never another's or a half-written one.
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::vector<std::string> mismatches(kThreads);
  // The latch holds every thread until all eight have arrived, so their starts overlap.
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Every start gets a distinct code from 1 to 48, which fits in an exit status. For
        // example, t=2 and round=3 give 2*6+3+1 = 16.
        const int code = t * kRounds + round + 1;
        Command command = shell("exit " + std::to_string(code));
        command.lifetime = Lifetime::EndsWithUs;
        // Every third start cannot get to its program.
        const bool fails = code % 3 == 0;
        // Codes divisible by 3 (3, 6, 9 …) use a missing directory named after the code, so the
        // error must mention that exact name to show it belongs to this start.
        if (fails) command.working_dir = "/nonexistent/korvi-test-" + std::to_string(code);
        auto child = spawn(command);
        if (fails) {
          // Each thread writes only to its own slot, so the vector needs no lock until the threads
          // are joined.
          if (child) mismatches[t] += " start " + std::to_string(code) + " did not fail;";
          else if (child.error().find("korvi-test-" + std::to_string(code)) == std::string::npos) {
            mismatches[t] += " start " + std::to_string(code) + " failed with " + child.error() + ";";
          }
          continue;
        }
        if (!child) {
          mismatches[t] += " start " + std::to_string(code) + ": " + child.error() + ";";
          continue;
        }
        auto status = child->wait();
        if (!status || status->code != code) {
          mismatches[t] += " child " + std::to_string(code) + " ended otherwise;";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], "") << "thread " << t;
}

TEST(Process, CurrentProcessIdIsOurs) {
  EXPECT_EQ(current_process_id(), static_cast<ProcessId>(::getpid()));
}

}  // namespace
}  // namespace korvi::platform::os
