#include "platform/os/process.h"

#include <windows.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/os/env.h"
#include "platform/os/paths.h"
#include "platform/os/win32/handle.h"
#include "platform/os/win32/process_tree.h"
#include "platform/os/win32/wide.h"

namespace korvi::platform::os {
namespace {

using win32::adopt;
using win32::error_text;
using win32::OwnedHandle;

// How long a stop waits for taskkill, and then for the child, before it ends the child
// itself: taskkill normally returns once the tree is gone.
constexpr DWORD kTaskkillWaitMs = 30000;
constexpr DWORD kStoppedChildWaitMs = 5000;

enum class StdinSource { Null, Inherit };

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool ends_with_name(std::wstring_view name, std::wstring_view suffix) {
  return name.size() >= suffix.size() && same_name(name.substr(name.size() - suffix.size()), suffix);
}

// Quotes one argument so that the command-line parser of Windows programs (CommandLineToArgvW
// and the C runtime's) gives it back unchanged: spaces, quotes and backslashes included.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // Doubled, so that the closing quote stays a quote.
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

Result<std::wstring> wide_text(std::string_view text, std::string_view what) {
  auto wide = win32::to_wide(text);
  if (!wide) return fail(std::string(what) + " is not UTF-8 text");
  if (wide->find(L'\0') != std::wstring::npos) return fail(std::string(what) + " holds a zero character");
  return std::move(*wide);
}

bool is_file(const std::filesystem::path& path) { return is_existing_regular_file(path); }

// A path is made absolute, so that it means the same file whatever the child's working
// directory; a bare name is looked up in PATH only, never in the working directory. A name
// without an extension gets ".exe", as CreateProcess would add it.
Result<std::filesystem::path> resolve_program(const std::filesystem::path& program) {
  const std::wstring& name = program.native();
  if (name.empty()) return fail(error_text(ERROR_FILE_NOT_FOUND));
  // A batch file runs under cmd.exe, which splits arguments by rules of its own: no quoting
  // could keep them intact.
  if (ends_with_name(name, L".bat") || ends_with_name(name, L".cmd")) {
    return fail("batch files are not started, their arguments cannot be passed intact: " + path_text_lossy(program));
  }
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(program, error);
    return error ? program : absolute;
  }
  const std::wstring file = program.has_extension() ? name : name + L".exe";
  const auto path = read_env("PATH");
  std::wstring_view dirs;
  std::wstring path_text;
  if (path) {
    path_text = *win32::to_wide(*path);
    dirs = path_text;
  }
  while (!dirs.empty()) {
    const auto semicolon = dirs.find(L';');
    std::wstring dir(dirs.substr(0, semicolon));
    dirs.remove_prefix(semicolon == std::wstring_view::npos ? dirs.size() : semicolon + 1);
    // Quotes around an entry are allowed in PATH.
    std::erase(dir, L'"');
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / file;
    if (is_file(candidate)) return candidate;
  }
  return fail(error_text(ERROR_FILE_NOT_FOUND));
}

std::wstring_view name_of(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" begin with the separator; their name runs to the next one.
  const auto equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

// Our environment with the command's changes, sorted by name without regard to case, as
// Windows expects a block to be, and with names compared the same way.
Result<std::wstring> environment_block(const Command& command) {
  std::vector<std::wstring> entries;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) entries.emplace_back(entry);
    ::FreeEnvironmentStringsW(strings);
  }
  const auto erase_name = [&entries](std::wstring_view name) {
    std::erase_if(entries, [name](const std::wstring& entry) { return same_name(name_of(entry), name); });
  };
  for (const auto& [key, value] : command.env_set) {
    auto wide_key = wide_text(key, "environment variable name " + key);
    if (!wide_key) return fail(std::move(wide_key).error());
    if (wide_key->empty() || wide_key->find(L'=') != std::wstring::npos) {
      return fail("invalid environment variable name: " + key);
    }
    auto wide_value = wide_text(value, "the value of environment variable " + key);
    if (!wide_value) return fail(std::move(wide_value).error());
    erase_name(*wide_key);
    entries.push_back(*wide_key + L"=" + *wide_value);
  }
  for (const auto& key : command.env_remove) {
    auto wide_key = wide_text(key, "environment variable name " + key);
    if (!wide_key) return fail(std::move(wide_key).error());
    erase_name(*wide_key);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const auto x = name_of(a), y = name_of(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // The block ends with an empty entry; an empty block still needs both zeros.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

SECURITY_ATTRIBUTES inheritable() { return {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

Result<OwnedHandle> open_null(DWORD access) {
  auto attributes = inheritable();
  auto handle = adopt(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return fail(win32::last_error_text("NUL"));
  return handle;
}

// An inheritable duplicate of one of our standard handles; none when we have none.
OwnedHandle duplicate_standard(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return adopt(copy);
}

// The child's end of one output stream, and for a pipe our reading end.
struct OutputEnds {
  OwnedHandle child;
  OwnedHandle ours;
};

Result<OutputEnds> output_ends(Stream mode, DWORD which) {
  switch (mode) {
    case Stream::Inherit: return OutputEnds{duplicate_standard(which), nullptr};
    case Stream::Null: {
      auto null = open_null(GENERIC_WRITE);
      if (!null) return fail(std::move(null).error());
      return OutputEnds{std::move(*null), nullptr};
    }
    case Stream::Pipe: break;
  }
  auto attributes = inheritable();
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &attributes, 0)) return fail(win32::last_error_text("CreatePipe"));
  OutputEnds ends{adopt(write), adopt(read)};
  if (!::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) return fail(win32::last_error_text("SetHandleInformation"));
  return ends;
}

// The list of handles a child may inherit, for the start-up information.
class InheritList {
 public:
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }

  Status set(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return fail(win32::last_error_text("InitializeProcThreadAttributeList"));
    }
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(win32::last_error_text("UpdateProcThreadAttribute"));
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<unsigned char> storage_;
  std::vector<HANDLE> handles_;
  bool ready_ = false;
};

// A child just created, before it becomes a Process.
struct Started {
  OwnedHandle process;
  ProcessId pid = 0;
  OwnedHandle stdout_read;
  OwnedHandle stderr_read;
};

Result<Started> start(const Command& command, StdinSource stdin_source);

// One job for every child that must end with us, made on first use and never closed by us:
// when we end, however we end, the system closes our last handle to it and the job's limit
// ends every process in it, the processes those children started included.
Result<HANDLE> ends_with_us_job() {
  static const std::pair<HANDLE, DWORD> job = [] {
    HANDLE handle = ::CreateJobObjectW(nullptr, nullptr);
    if (handle == nullptr) return std::pair<HANDLE, DWORD>{nullptr, ::GetLastError()};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const DWORD why = ::GetLastError();
      ::CloseHandle(handle);
      return std::pair<HANDLE, DWORD>{nullptr, why};
    }
    return std::pair<HANDLE, DWORD>{handle, ERROR_SUCCESS};
  }();
  if (job.first == nullptr) return fail("job object: " + error_text(job.second));
  return job.first;
}

PipeReader reader(OwnedHandle handle) {
  return handle ? PipeReader(reinterpret_cast<std::intptr_t>(handle.release())) : PipeReader();
}

}  // namespace

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  if (!is_open()) return fail("pipe is closed");
  if (buffer.empty()) return 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(native(native_), buffer.data(), want, &got, nullptr)) {
      // Every writer has closed its end.
      if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
      return fail(error_text(::GetLastError()));
    }
    // A writer's empty write arrives as a read of nothing, which is not the end.
    if (got > 0) return static_cast<std::size_t>(got);
  }
}

void PipeReader::close() {
  if (is_open()) ::CloseHandle(native(native_));
  native_ = kInvalid;
}

// Windows keeps no record of an ended child for its parent: closing the handle is all.
void Process::release() {
  stdout_.close();
  stderr_.close();
  if (handle_ != -1) ::CloseHandle(native(handle_));
  handle_ = -1;
  pid_ = 0;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (status_) return status_;
  if (handle_ == -1) return fail("no process");
  switch (::WaitForSingleObject(native(handle_), 0)) {
    case WAIT_TIMEOUT: return std::optional<ExitStatus>();
    case WAIT_OBJECT_0: break;
    default: return fail(win32::last_error_text("WaitForSingleObject"));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(native(handle_), &code)) return fail(win32::last_error_text("GetExitCodeProcess"));
  status_ = ExitStatus{static_cast<int>(code), std::nullopt};
  return status_;
}

Result<ExitStatus> Process::wait() {
  if (status_) return *status_;
  if (handle_ == -1) return fail("no process");
  if (::WaitForSingleObject(native(handle_), INFINITE) != WAIT_OBJECT_0) {
    return fail(win32::last_error_text("WaitForSingleObject"));
  }
  auto status = try_wait();
  if (!status) return fail(std::move(status).error());
  if (!*status) return fail("the process ended but has no exit status");
  return **status;
}

Status Process::notify_on_exit(std::function<void()> ended) {
  if (status_) return fail("the process has ended already");
  if (handle_ == -1) return fail("no process");
  HANDLE watched = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), native(handle_), ::GetCurrentProcess(), &watched, SYNCHRONIZE, FALSE,
                         0)) {
    return fail(win32::last_error_text("DuplicateHandle"));
  }
  try {
    std::thread([watched, ended = std::move(ended)] {
      ::WaitForSingleObject(watched, INFINITE);
      ::CloseHandle(watched);
      ended();
    }).detach();
  } catch (const std::system_error& error) {
    ::CloseHandle(watched);
    return fail(std::string("thread: ") + error.what());
  }
  return {};
}

Result<ExitStatus> Process::kill_tree() {
  // Our handle keeps the id from being reused, so taskkill cannot reach a stranger. An exit
  // state that cannot be read counts as running.
  const auto ended = try_wait();
  if (ended && *ended) return **ended;
  if (handle_ == -1) return fail("no process");
  win32::run_ignoring_outcome(win32::taskkill_command(pid_));
  // Should taskkill have been missing or refused, the child at least is still ended, so that
  // the wait below cannot last for ever.
  if (::WaitForSingleObject(native(handle_), kStoppedChildWaitMs) == WAIT_TIMEOUT) {
    ::TerminateProcess(native(handle_), 1);
  }
  return wait();
}

Result<Process> spawn(const Command& command) {
  auto started = start(command, StdinSource::Null);
  if (!started) return fail(std::move(started).error());
  Process process;
  process.pid_ = started->pid;
  process.handle_ = reinterpret_cast<std::intptr_t>(started->process.release());
  process.stdout_ = reader(std::move(started->stdout_read));
  process.stderr_ = reader(std::move(started->stderr_read));
  return process;
}

namespace {

Result<Started> start(const Command& command, StdinSource stdin_source) {
  auto program = resolve_program(command.program);
  if (!program) return fail(std::move(program).error());

  // The program's own name comes first, always quoted: a path holds no quotes, and the
  // parsers read the first word without backslash escapes.
  std::wstring line = L"\"" + program->native() + L"\"";
  for (const auto& arg : command.args) {
    auto wide = wide_text(arg, "argument \"" + arg + "\"");
    if (!wide) return fail(std::move(wide).error());
    line += L' ';
    append_quoted(line, *wide);
  }
  auto environment = environment_block(command);
  if (!environment) return fail(std::move(environment).error());

  std::wstring cwd;
  if (command.working_dir) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(*command.working_dir, error);
    cwd = error ? command.working_dir->native() : absolute.native();
    const DWORD attributes = ::GetFileAttributesW(cwd.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      const DWORD why = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY;
      return fail("working directory " + path_text_lossy(*command.working_dir) + ": " + error_text(why));
    }
  }

  OwnedHandle input;
  if (stdin_source == StdinSource::Inherit) {
    input = duplicate_standard(STD_INPUT_HANDLE);
  } else {
    auto null = open_null(GENERIC_READ);
    if (!null) return fail(std::move(null).error());
    input = std::move(*null);
  }
  auto out = output_ends(command.stdout_mode, STD_OUTPUT_HANDLE);
  if (!out) return fail(std::move(out).error());
  auto err = output_ends(command.stderr_mode, STD_ERROR_HANDLE);
  if (!err) return fail(std::move(err).error());

  // Only the three standard handles are inherited, whatever else of ours is inheritable.
  std::vector<HANDLE> inherited;
  for (const OwnedHandle* handle : {&input, &out->child, &err->child}) {
    if (*handle && std::find(inherited.begin(), inherited.end(), handle->get()) == inherited.end()) {
      inherited.push_back(handle->get());
    }
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out->child.get();
  startup.StartupInfo.hStdError = err->child.get();
  InheritList inherit_list;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW;
  if (!inherited.empty()) {
    KORVI_TRY(inherit_list.set(inherited));
    startup.lpAttributeList = inherit_list.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  HANDLE job = nullptr;
  if (command.lifetime == Lifetime::EndsWithUs) {
    auto made = ends_with_us_job();
    if (!made) return fail(std::move(made).error());
    job = *made;
    // Suspended until it is in the job, so that nothing it starts can escape the job.
    flags |= CREATE_SUSPENDED;
  }

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                        environment->data(), cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info)) {
    return fail(error_text(::GetLastError()));
  }
  OwnedHandle thread = adopt(info.hThread);
  if (job != nullptr) {
    if (!::AssignProcessToJobObject(job, info.hProcess) || ::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
      const DWORD why = ::GetLastError();
      ::TerminateProcess(info.hProcess, 1);
      ::WaitForSingleObject(info.hProcess, INFINITE);
      ::CloseHandle(info.hProcess);
      return fail("job object: " + error_text(why));
    }
  }
  return Started{adopt(info.hProcess), static_cast<ProcessId>(info.dwProcessId), std::move(out->ours),
                 std::move(err->ours)};
}

}  // namespace

ProcessId current_process_id() { return static_cast<ProcessId>(::GetCurrentProcessId()); }

bool process_ending(ProcessId pid) {
  // A process object is signalled once the process has ended; one whose id names nothing any
  // more cannot be opened at all.
  win32::OwnedHandle process = win32::adopt(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

namespace win32 {

Command taskkill_command(ProcessId pid) {
  wchar_t system[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  const std::filesystem::path dir = n > 0 && n <= MAX_PATH ? std::wstring(system, n) : L"C:\\Windows\\System32";
  Command command;
  command.program = dir / L"taskkill.exe";
  command.args = {"/PID", std::to_string(pid), "/T", "/F"};
  command.stdout_mode = Stream::Null;
  command.stderr_mode = Stream::Null;
  return command;
}

void run_ignoring_outcome(const Command& command) {
  auto started = start(command, StdinSource::Inherit);
  if (!started) return;
  ::WaitForSingleObject(started->process.get(), kTaskkillWaitMs);
}

}  // namespace win32
}  // namespace korvi::platform::os
