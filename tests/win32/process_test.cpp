/*
 * Runs korvi_win32_child.exe, the helper program beside this test binary, through Command, spawn
 * and run_and_capture, and compares what the child writes on standard output with what the command
 * asked for. The child's first argument picks its behaviour, so each test builds a Command with
 * child and sets only the fields it examines. The tests cover argument quoting, the working
 * directory, environment edits, standard streams, which programs may start and how they are found,
 * handle inheritance, waiting and exit codes, stopping a process tree, the EndsWithUs lifetime and
 * exit notification. Tests that change the current directory or PATH restore them before
 * asserting.
 */
#include "platform/os/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/paths.h"
#include "platform/os/win32/process_tree.h"

namespace korvi::platform::os {
namespace {

// The child program is built next to this test executable and is looked up there.
std::filesystem::path child_program() { return executable_path()->parent_path() / "korvi_win32_child.exe"; }

Command child(std::vector<std::string> args) {
  Command command;
  command.program = child_program();
  command.args = std::move(args);
  return command;
}

// Uses EXPECT rather than ASSERT, so a failed run yields an empty string and the caller's own
// comparison fails as well.
std::string captured(const Command& command) {
  auto run = run_and_capture(command);
  EXPECT_TRUE(run) << run.error();
  return run ? run->stdout_bytes : std::string();
}

// Reads until the pipe reports its end with a zero-byte read or fails, and returns whatever
// arrived before that.
std::string drain(PipeReader pipe) {
  std::string text;
  char buffer[64];
  while (auto n = pipe.read(buffer)) {
    if (*n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

// Wine's ntdll exports wine_get_version and Windows' ntdll does not, so the export's presence
// identifies Wine.
bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A fresh directory under the temporary one, removed again at the end of the test.
class TempDir {
 public:
  // Clearing the path first drops leftovers of an earlier run that had the same process id.
  explicit TempDir(const std::wstring& name)
      : path_(temp_dir() / (name + L"-" + std::to_wstring(::GetCurrentProcessId()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(Process, PassesArgumentsThatNeedQuotingUnchanged) {
  // Each entry stresses a Windows quoting rule: spaces, an empty argument, embedded and leading
  // quotes, backslashes before a quote or at the end, tabs, line breaks, and characters special to
  // cmd.exe. The child splits its command line as Windows programs do and wraps each part in
  // brackets. The expected output is therefore every argument in brackets, with the empty one as
  // [].
  const std::vector<std::string> args = {
      "plain",
      "one two",
      "",
      "\"quoted\"",
      "in\"side",
      "trailing\\",
      "space then trailing \\",
      "two trailing\\\\",
      "\\\"backslash before quote",
      "a\\\\b\\c",
      "\\\\server\\share\\",
      "tab\there",
      "line\nbreak",
      "\"",
      "\\",
      " ",
      "%PATH% ^& | < > !x!",
      "\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x94\x91",
  };
  Command command = child({"args"});
  command.args.insert(command.args.end(), args.begin(), args.end());
  std::string expected;
  for (const auto& arg : args) expected += "[" + arg + "]";
  EXPECT_EQ(captured(command), expected);
}

TEST(Process, ArgumentThatIsNotTextIsRefused) {
  // Text that is not valid UTF-8 and an argument with an embedded zero are both refused by spawn.
  EXPECT_FALSE(spawn(child({"args", "bad\xFF"})));
  EXPECT_FALSE(spawn(child({"args", std::string("zero\0inside", 11)})));
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  // A non-ASCII directory name checks that working_dir reaches the child intact; the child prints
  // its current directory.
  TempDir dir(L"korvi-cwd-\x4F60");
  Command command = child({"cwd"});
  command.working_dir = dir.path();
  EXPECT_EQ(captured(command), path_text_lossy(dir.path()));
}

TEST(Process, RelativeProgramPathIsResolvedBeforeChangingDirectory) {
  TempDir dir(L"korvi-elsewhere");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(child_program().parent_path());
  Command command;
  // A relative program is resolved against the test's current directory, where the child exists,
  // and not against working_dir, where it does not.
  command.program = ".\\korvi_win32_child.exe";
  command.args = {"args", "ran"};
  command.working_dir = dir.path();
  auto run = run_and_capture(command);
  // The directory is restored before any assertion, so a failure cannot leave it changed for later
  // tests.
  std::filesystem::current_path(old);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "[ran]");
}

TEST(Process, MissingWorkingDirectoryIsAnError) {
  Command command = child({"exit", "0"});
  command.working_dir = "C:\\nonexistent\\korvi-dir";
  auto process = spawn(command);
  ASSERT_FALSE(process);
  // The error text names the missing directory.
  EXPECT_NE(process.error().find("C:\\nonexistent\\korvi-dir"), std::string::npos) << process.error();
}

TEST(Process, EnvironmentAdditionsAndRemovals) {
  ASSERT_TRUE(set_env("KORVI_TEST_INHERITED", "kept"));
  ASSERT_TRUE(set_env("KORVI_TEST_REMOVED", "gone?"));
  ASSERT_TRUE(set_env("KORVI_TEST_REPLACED", "old"));
  Command command = child({"env", "KORVI_TEST_INHERITED", "KORVI_TEST_REMOVED", "KORVI_TEST_REPLACED",
                           "KORVI_TEST_ADDED", "KORVI_TEST_EMPTY"});
  // Names are compared without regard to case, as Windows does.
  command.env_set = {{"KORVI_TEST_REPLACED", "first"},
                     {"KORVI_TEST_ADDED", "a=b c \xE4\xBD\xA0"},
                     {"korvi_test_replaced", "new"},
                     {"KORVI_TEST_EMPTY", ""}};
  // env_set entries apply in order and names match regardless of case, so korvi_test_replaced
  // overrides the earlier entry and gives new. The lower-case removal still removes
  // KORVI_TEST_REMOVED. An empty value sets the variable rather than removing it, and an equals
  // sign inside a value is kept.
  command.env_remove = {"korvi_test_removed"};
  EXPECT_EQ(captured(command),
            "KORVI_TEST_INHERITED=kept\n"
            "KORVI_TEST_REMOVED unset\n"
            "KORVI_TEST_REPLACED=new\n"
            "KORVI_TEST_ADDED=a=b c \xE4\xBD\xA0\n"
            "KORVI_TEST_EMPTY=\n");
  // Our own environment is untouched.
  EXPECT_EQ(read_env("KORVI_TEST_REMOVED").value_or(""), "gone?");
  // The additions went to the child's environment only.
  EXPECT_FALSE(read_env("KORVI_TEST_ADDED"));
  for (auto name : {"KORVI_TEST_INHERITED", "KORVI_TEST_REMOVED", "KORVI_TEST_REPLACED"}) {
    ASSERT_TRUE(unset_env(name));
  }
}

TEST(Process, BadEnvironmentChangesAreRefused) {
  // An empty name, a name containing an equals sign, and a name or value that is not valid UTF-8
  // are each refused.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"", "x"}, {"A=B", "x"}, {"KORVI_TEST_BAD", "bad\xFF"}, {"KORVI\xFF", "x"}}) {
    Command command = child({"exit", "0"});
    command.env_set = {{key, value}};
    EXPECT_FALSE(spawn(command)) << key;
  }
}

TEST(Process, PipesStdoutAndStderrSeparately) {
  Command command = child({"streams"});
  command.stdout_mode = Stream::Pipe;
  command.stderr_mode = Stream::Pipe;
  auto process = spawn(command);
  ASSERT_TRUE(process) << process.error();
  // Each stream gets its own pipe, so out and err arrive apart. The child's exit code 3 is then a
  // failure with no signal.
  EXPECT_EQ(drain(process->take_stdout()), "out");
  EXPECT_EQ(drain(process->take_stderr()), "err");
  auto status = process->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->signal);
  EXPECT_FALSE(status->success());
}

// With no input supplied, the child's read of standard input ends at once, and it writes end.
TEST(Process, StdinIsTheNullDevice) { EXPECT_EQ(captured(child({"stdin"})), "end"); }

TEST(Process, NullStreamsDiscardOutput) {
  Command command = child({"streams"});
  command.stdout_mode = Stream::Null;
  command.stderr_mode = Stream::Null;
  auto process = spawn(command);
  ASSERT_TRUE(process) << process.error();
  // A Null stream has no pipe, so the reader taken for it is not open; the process still runs and
  // exits with 3.
  EXPECT_FALSE(process->take_stdout().is_open());
  EXPECT_FALSE(process->take_stderr().is_open());
  auto status = process->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
}

TEST(Process, ProgramThatCannotBeStartedIsAnErrorValue) {
  TempDir dir(L"korvi-programs");
  const auto text_file = dir.path() / "notes.exe";
  const auto batch = dir.path() / "script.bat";
  const auto command_script = dir.path() / "script.CMD";
  for (const auto& file : {text_file, batch, command_script}) std::ofstream(file) << "echo hello\r\n";
  // Each of these must fail as an error value: a missing path, a bare name not on PATH, an empty
  // path, a directory, a text file named .exe, and batch and command scripts whatever the case of
  // their extension.
  for (const std::filesystem::path& program :
       {std::filesystem::path("C:\\nonexistent\\program.exe"), std::filesystem::path("korvi-no-such-program-on-path"),
        std::filesystem::path(""), dir.path(), text_file, batch, command_script}) {
    Command command;
    command.program = program;
    EXPECT_FALSE(spawn(command)) << path_text_lossy(program);
  }
}

TEST(Process, BareNameIsFoundOnPathButNotInTheWorkingDirectory) {
  const std::string old_path = read_env("PATH").value_or("");
  const auto old_dir = std::filesystem::current_path();
  std::filesystem::current_path(child_program().parent_path());
  Command command;
  command.program = "korvi_win32_child";
  command.args = {"args", "found"};
  // Spawned while the current directory holds the child, which must not be found there.
  const bool found_in_cwd = static_cast<bool>(spawn(command));
  // PATH starts with a directory that does not exist, so the search must step past it to reach the
  // child's directory.
  ASSERT_TRUE(set_env("PATH", "C:\\nonexistent;" + path_text_lossy(child_program().parent_path()) + ";" + old_path));
  auto run = run_and_capture(command);
  // PATH and the current directory are put back before anything is asserted.
  ASSERT_TRUE(set_env("PATH", old_path));
  std::filesystem::current_path(old_dir);
  EXPECT_FALSE(found_in_cwd);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_bytes, "[found]");
}

TEST(Process, ChildInheritsOnlyItsStandardHandles) {
  // An inheritable handle, as a careless library might leave one.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The handle's numeric value is passed as decimal text, and the child calls SetEvent on that
  // value.
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event));
  // The child signals the event through that handle value, should it have inherited it.
  captured(child({"handle", value}));
  // captured waits for the child to end, so an event still unsignalled afterwards shows the handle
  // was not inherited.
  EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(event);
}

TEST(Process, TryWaitReportsRunningThenExitCode) {
  auto process = spawn(child({"sleep", "300"}));
  ASSERT_TRUE(process) << process.error();
  EXPECT_GT(process->id(), 0u);
  // The child sleeps for 300 ms, so straight after spawning, try_wait succeeds with an empty
  // optional meaning still running.
  auto running = process->try_wait();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(*running);
  auto status = process->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 0);
  // The ended state stays readable.
  auto again = process->try_wait();
  // After wait the status is kept, so try_wait returns it again.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 0);
}

TEST(Process, ExitCodesArriveWhole) {
  // 256 and 70000 do not fit in a byte and must arrive unchanged, since a Windows exit code is a
  // 32-bit value.
  for (int code : {0, 1, 7, 255, 256, 70000}) {
    auto process = spawn(child({"exit", std::to_string(code)}));
    ASSERT_TRUE(process) << process.error();
    auto status = process->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, code);
    EXPECT_EQ(status->success(), code == 0);
  }
}

TEST(Process, DefaultProcessHasNothingToWaitFor) {
  // A default Process has id 0, and both waits return an error.
  Process none;
  EXPECT_EQ(none.id(), 0u);
  EXPECT_FALSE(none.try_wait());
  EXPECT_FALSE(none.wait());
}

TEST(Process, CurrentProcessIdIsOurs) {
  EXPECT_EQ(current_process_id(), static_cast<ProcessId>(::GetCurrentProcessId()));
}

TEST(ProcessTree, TaskkillEndsTheWholeTreeForcibly) {
  // The process id is only passed through as text. taskkill is named from the system directory, so
  // no PATH lookup is involved; /T covers the tree and /F forces the end.
  const Command command = win32::taskkill_command(4321);
  wchar_t system[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  EXPECT_EQ(command.program, std::filesystem::path(std::wstring(system, n)) / L"taskkill.exe");
  EXPECT_EQ(command.args, (std::vector<std::string>{"/PID", "4321", "/T", "/F"}));
  EXPECT_EQ(command.stdout_mode, Stream::Null);
  EXPECT_EQ(command.stderr_mode, Stream::Null);
}

TEST(ProcessTree, KillTreeEndsTheChildAndItsDescendants) {
  // The child starts its own child, which sleeps for a minute, writes both ids on one line, and
  // then waits.
  Command command = child({"tree"});
  command.stdout_mode = Stream::Pipe;
  auto process = spawn(command);
  ASSERT_TRUE(process) << process.error();
  PipeReader out = process->take_stdout();
  std::string line;
  char buffer[64];
  // Reads until a newline, since the line may arrive in pieces.
  while (line.find('\n') == std::string::npos) {
    auto n = out.read(buffer);
    ASSERT_TRUE(n && *n > 0) << "the child ended early";
    line.append(buffer, *n);
  }
  const auto space = line.find(' ');
  ASSERT_EQ(std::stoul(line.substr(0, space)), process->id());
  const auto grandchild_id = static_cast<DWORD>(std::stoul(line.substr(space + 1)));
  // The grandchild is opened before the kill, so the test can wait for its end and terminate it if
  // it survives.
  HANDLE grandchild = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild_id);
  ASSERT_NE(grandchild, nullptr);

  auto status = process->kill_tree();
  ASSERT_TRUE(status) << status.error();
  // A stopped process reports a nonzero code and is not a success.
  EXPECT_TRUE(status->code);
  EXPECT_FALSE(status->success());
  const bool grandchild_ended = ::WaitForSingleObject(grandchild, 5000) == WAIT_OBJECT_0;
  // A surviving grandchild is ended here so that it does not linger for its minute of sleep.
  if (!grandchild_ended) ::TerminateProcess(grandchild, 1);
  ::CloseHandle(grandchild);
  if (!grandchild_ended && running_under_wine()) {
    GTEST_SKIP() << "Wine's taskkill refuses /T, so the descendants outlive the stop";
  }
  EXPECT_TRUE(grandchild_ended);
}

TEST(ProcessTree, KillTreeOfAnEndedChildOnlyWaits) {
  auto process = spawn(child({"exit", "4"}));
  ASSERT_TRUE(process);
  ::Sleep(200);
  auto status = process->kill_tree();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 4);
}

// Whether the process has ended within the limit (or is gone already).
bool ends_within(DWORD pid, DWORD limit_ms) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A process that cannot be opened is taken as already gone.
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, limit_ms) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

TEST(Process, ChildThatEndsWithUsAndItsOwnChildEndWhenWeEnd) {
  // The starter spawns tree with Lifetime::EndsWithUs, then writes its own id followed by the
  // child's and the grandchild's.
  auto starter = spawn([] {
    Command command = child({"starter"});
    command.stdout_mode = Stream::Pipe;
    return command;
  }());
  ASSERT_TRUE(starter) << starter.error();
  auto out = starter->take_stdout();
  std::string line;
  char buffer[128];
  while (line.find('\n') == std::string::npos) {
    auto got = out.read(buffer);
    ASSERT_TRUE(got && *got > 0) << line;
    line.append(buffer, *got);
  }
  DWORD starter_pid = 0, child_pid = 0, grandchild_pid = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu %lu", &starter_pid, &child_pid, &grandchild_pid), 3) << line;
  // The child must be running before the starter is stopped; otherwise its end would prove
  // nothing.
  EXPECT_FALSE(ends_within(child_pid, 0));
  // The starter ends abruptly, as a crash or a kill would end it: nothing of it runs after.
  HANDLE handle = ::OpenProcess(PROCESS_TERMINATE, FALSE, starter_pid);
  ASSERT_NE(handle, nullptr);
  // The starter is forced to end and runs no code of its own afterwards, so the child and
  // grandchild must end through the lifetime tie alone.
  ASSERT_TRUE(::TerminateProcess(handle, 9));
  ::CloseHandle(handle);
  EXPECT_TRUE(ends_within(child_pid, 30000));
  EXPECT_TRUE(ends_within(grandchild_pid, 30000));
  (void)starter->wait();
}

TEST(Process, EndOfTheChildIsNotifiedOnceWithoutTakingItsStatus) {
  auto process = spawn(child({"exit", "7"}));
  ASSERT_TRUE(process) << process.error();
  HANDLE ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The callback sets an event, so the test can wait for the notification with a timeout.
  ASSERT_TRUE(process->notify_on_exit([ended] { ::SetEvent(ended); }));
  EXPECT_EQ(::WaitForSingleObject(ended, 30000), WAIT_OBJECT_0);
  ::CloseHandle(ended);
  // Being notified does not consume the status: wait still returns 7.
  auto status = process->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 7);
  // Once the status has been taken, a further registration is refused.
  EXPECT_FALSE(process->notify_on_exit([] {}));
}

}  // namespace
}  // namespace korvi::platform::os
