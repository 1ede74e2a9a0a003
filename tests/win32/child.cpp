// A child for the process tests. The first argument names what it does; it writes its
// answers to standard output as UTF-8.
//   args            each further argument as "[arg]", parsed from the command line as Windows
//                   programs do
//   env NAME...     "NAME=value" or "NAME unset" for each name, one a line
//   cwd             the working directory
//   exit N          ends with exit code N
//   streams         "out" on standard output, "err" on standard error, exit code 3
//   stdin           reads standard input to its end, then writes "end"
//   handle VALUE    signals the event VALUE, should it be a handle of this process
//   sleep MS        waits, then ends with 0
//   tree            starts "sleep 60000" as its own child, writes both process ids on one line
//                   and waits
//   starter         starts "tree" as a child that must end with it, writes its own id and the
//                   two ids that child wrote on one line, and waits
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/process.h"
#include "platform/os/win32/wide.h"

namespace {

using korvi::platform::os::win32::to_utf8_lossy;

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::vector<std::wstring> arguments() {
  int count = 0;
  wchar_t** raw = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(raw, raw + count);
  ::LocalFree(raw);
  return args;
}

int start_grandchild() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return 2;
  }
  write_out(std::to_string(::GetCurrentProcessId()) + " " + std::to_string(info.dwProcessId) + "\n");
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  ::Sleep(60000);
  return 0;
}

// A shell in small: its child, and that child's own child, end when it ends.
int start_ending_with_us() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  korvi::platform::os::Command command;
  command.program = self;
  command.args = {"tree"};
  command.stdout_mode = korvi::platform::os::Stream::Pipe;
  command.lifetime = korvi::platform::os::Lifetime::EndsWithUs;
  auto child = korvi::platform::os::spawn(command);
  if (!child) return 2;
  auto out = child->take_stdout();
  std::string line;
  char buffer[64];
  while (line.find('\n') == std::string::npos) {
    auto got = out.read(buffer);
    if (!got || *got == 0) return 3;
    line.append(buffer, *got);
  }
  write_out(std::to_string(::GetCurrentProcessId()) + " " + line);
  ::Sleep(60000);
  return 0;
}

}  // namespace

int main() {
  // Bytes as written, without line ends turned into "\r\n".
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  const auto args = arguments();
  const std::wstring mode = args.size() > 1 ? args[1] : L"";
  if (mode == L"args") {
    std::string out;
    for (std::size_t i = 2; i < args.size(); ++i) out += "[" + to_utf8_lossy(args[i]) + "]";
    write_out(out);
  } else if (mode == L"env") {
    for (std::size_t i = 2; i < args.size(); ++i) {
      wchar_t value[4096];
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(args[i].c_str(), value, 4096);
      const bool unset = n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
      write_out(to_utf8_lossy(args[i]) + (unset ? " unset" : "=" + to_utf8_lossy(std::wstring(value, n))) + "\n");
    }
  } else if (mode == L"cwd") {
    wchar_t dir[32768];
    write_out(to_utf8_lossy(std::wstring(dir, ::GetCurrentDirectoryW(32768, dir))));
  } else if (mode == L"exit" && args.size() > 2) {
    return std::stoi(args[2]);
  } else if (mode == L"streams") {
    write_out("out");
    std::fputs("err", stderr);
    return 3;
  } else if (mode == L"stdin") {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    write_out("end");
  } else if (mode == L"handle" && args.size() > 2) {
    const auto value = static_cast<std::uintptr_t>(std::stoull(args[2]));
    ::SetEvent(reinterpret_cast<HANDLE>(value));
  } else if (mode == L"sleep" && args.size() > 2) {
    ::Sleep(static_cast<DWORD>(std::stoul(args[2])));
  } else if (mode == L"tree") {
    return start_grandchild();
  } else if (mode == L"starter") {
    return start_ending_with_us();
  } else {
    return 64;
  }
  return 0;
}
