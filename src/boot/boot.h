// The boot of the local web application, up to a running server: the bundled Node.js
// runtime and the payload are located beside the executable, the runtime is prepared by the
// payload's unpacker, and the server is started through the supervisor. Every failure comes
// back as the title and detail the start page shows. What needs the application (recording
// the origin, navigating the host web view, reporting) is the caller's; after a success it
// also starts the collection of old runtimes with spawn_runtime_gc.
//
// All of it is blocking and runs on a worker thread, never on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

#include "platform/core/result.h"
#include "platform/os/process.h"
#include "server_supervisor/server_supervisor.h"

namespace korvi {

// Titles and details of the boot's own failures.
inline constexpr std::string_view kLocateFailureTitle = "无法定位应用组件";
inline constexpr std::string_view kNoExecutableDirDetail =
    "无法定位应用可执行文件所在目录，从而找不到随包 Node 运行时。";
inline constexpr std::string_view kNoResourceDirDetail =
    "打包态无法定位自包含产物：缺少资源目录。应用可能已损坏，请重新安装。";
inline constexpr std::string_view kPrepareFailureTitle = "无法准备运行时";
// The title when the host web view cannot be pointed at the server; the detail is the
// navigation's error text.
inline constexpr std::string_view kLoadFailureTitle = "无法加载本地界面";

// --- Runtime preparation -------------------------------------------------------------------

struct RuntimePrepError {
  // "payload-missing" and "extract-failed" are ours; any other code is the unpacker's.
  std::string code;
  std::string message;
};

// The unpacker's report: the JSON value of the last non-empty line of its standard output.
using UnpackReport = platform::Json;

struct PreparedRuntime {
  std::filesystem::path server_js;
  std::string runtime_root;
  std::string runtime_dir;
  // True when this run extracted the runtime (the first start).
  bool unpacked = false;
};

// Runs the payload's unpacker with the given node and reads its report. Blocks until the
// unpacker has ended, without a time limit. Its error output goes to ours.
[[nodiscard]] std::expected<PreparedRuntime, RuntimePrepError> prepare_runtime(
    const std::filesystem::path& node_path, const std::filesystem::path& payload_dir);

// Reads the unpacker's captured standard output and exit status into the result of the
// preparation.
[[nodiscard]] std::expected<PreparedRuntime, RuntimePrepError> read_unpack_output(
    std::string_view stdout_bytes, const platform::os::ExitStatus& status);

// The value of a report member that must be a string.
[[nodiscard]] std::expected<std::string, RuntimePrepError> report_string_field(
    const UnpackReport& report, std::string_view member);

// The detail the start page shows for a preparation failure: the code's user text, then the
// message and the code.
[[nodiscard]] std::string runtime_error_detail(const RuntimePrepError& error);

// Starts the unpacker's collection of runtimes other than `runtime_dir` under `runtime_root`
// and returns at once; nobody waits for it or stops it. A failure to start is written to
// standard error and otherwise ignored.
void spawn_runtime_gc(const std::filesystem::path& node_path, const std::filesystem::path& payload_dir,
                      std::string_view runtime_root, std::string_view runtime_dir);

// A path in the form handed to Node.js: the extended-length prefixes "\\?\" and "\\?\UNC\"
// are taken off; any other path passes unchanged (as text, invalid sequences replaced).
[[nodiscard]] std::filesystem::path display_path(const std::filesystem::path& path);

// --- The boot up to a running server -------------------------------------------------------

struct BootFailure {
  std::string title;
  std::string detail;
};

struct BootPaths {
  std::filesystem::path node_path;    // the bundled runtime in the executable's directory
  std::filesystem::path payload_dir;  // "payload" in the resource directory
};

// The node and payload paths from the executable's path and the resource directory; the
// executable's directory is checked first.
[[nodiscard]] std::expected<BootPaths, BootFailure> locate_boot_paths(
    const Result<std::filesystem::path>& executable_path,
    const Result<std::filesystem::path>& resource_dir);
// The same from the running program.
[[nodiscard]] std::expected<BootPaths, BootFailure> locate_boot_paths();

// What the boot needs from the application.
struct BootHooks {
  // The stored credential, or none.
  std::function<std::optional<std::string>()> stored_credential;
  // Takes the supervisor lock (waiting for it), runs start_server with the config and the
  // shell token, and releases the lock.
  std::function<std::expected<StartedServer, StartError>(const SupervisorConfig&)> start_locked;
};

struct BootedServer {
  BootPaths paths;
  PreparedRuntime runtime;
  StartedServer server;
};

[[nodiscard]] BootFailure start_failure(const StartError& error);

// Prepares the runtime, builds the start parameters and starts the server through the hooks.
[[nodiscard]] std::expected<BootedServer, BootFailure> boot_local_server(const BootPaths& paths,
                                                                         const BootHooks& hooks);
// The same after locating the paths from the running program.
[[nodiscard]] std::expected<BootedServer, BootFailure> boot_local_server(const BootHooks& hooks);

}  // namespace korvi
