/*
 * Runs the payload's unpacker with the bundled node in two ways. prepare_runtime checks that the
 * unpacker exists, runs it to the end and hands its captured output to read_unpack_output.
 * spawn_runtime_gc starts it in collection mode and does not wait for it. Both pass payload paths
 * through display_path first.
 */
#include <cstdio>

#include "boot/boot.h"
#include "platform/os/paths.h"
#include "platform/core/stderr.h"

namespace korvi {
namespace {

namespace os = platform::os;

constexpr std::string_view kUnpacker = "unpack.mjs";

// Any code not listed here, including "extract-failed", gets the generic text at the end.
std::string_view user_text(std::string_view code) {
  if (code == "disk-full") return "磁盘空间不足，无法解包运行时。请清理磁盘后重试。";
  if (code == "lock-timeout") return "等待其他进程完成运行时解包超时。请确认没有其他实例卡住，然后重试。";
  if (code == "payload-missing" || code == "payload-corrupt") return "随包运行时载荷缺失或已损坏。请重新安装应用。";
  if (code == "zstd-unsupported") return "随包 Node 运行时不支持 zstd 解压。应用可能已损坏，请重新安装。";
  if (code == "runtime-root-unwritable") {
    return "运行时目录不可写。请检查该路径的权限，或经 KORVI_RUNTIME_ROOT 指定其他位置。";
  }
  return "解包运行时失败。";
}


}  // namespace

// Example: \\?\UNC\srv\share becomes \\srv\share, and \\?\C:\app becomes C:\app. The UNC prefix is
// tested first because it also begins with the shorter prefix; stripping only that one would leave
// UNC\srv\share.
std::filesystem::path display_path(const std::filesystem::path& path) {
  const std::string text = os::path_text_lossy(path);
  constexpr std::string_view kUnc = R"(\\?\UNC\)";
  constexpr std::string_view kExtended = R"(\\?\)";
  if (text.size() > 7 && text.starts_with(kUnc)) return os::path_from_text(R"(\\)" + text.substr(kUnc.size()));
  if (text.size() > 3 && text.starts_with(kExtended)) return os::path_from_text(text.substr(kExtended.size()));
  return os::path_from_text(text);
}

// Example: code "disk-full" with message "m" gives the disk-full user text, then a blank line, the
// detail label, "m", and "disk-full" in full-width parentheses.
std::string runtime_error_detail(const RuntimePrepError& error) {
  return std::string(user_text(error.code)) + "\n\n详情：" + error.message + "（" + error.code + "）";
}

std::expected<PreparedRuntime, RuntimePrepError> prepare_runtime(const std::filesystem::path& node_path,
                                                                 const std::filesystem::path& payload_dir) {
  const std::filesystem::path payload = display_path(payload_dir);
  const std::filesystem::path unpacker = payload / kUnpacker;
  // This is checked before node runs, so a missing unpacker reports "payload-missing" rather than
  // a failure of node itself.
  if (!os::is_existing_regular_file(unpacker)) {
    return std::unexpected(RuntimePrepError{"payload-missing", "随包解包器缺失：" + os::path_text_lossy(unpacker)});
  }

  os::Command command;
  command.program = node_path;
  command.args = {os::path_text_lossy(unpacker), "--payload-dir", os::path_text_lossy(payload), "--json"};
  auto run = os::run_and_capture(command);
  // A failure to run the process at all becomes "extract-failed". Once the process has run, its
  // output and exit status decide the result.
  if (!run) return std::unexpected(RuntimePrepError{"extract-failed", "无法执行解包器：" + run.error()});

  auto runtime = read_unpack_output(run->stdout_bytes, run->status);
  if (runtime && runtime->unpacked) {
    write_stderr("[desktop] 首次启动，已解包运行时 → " + runtime->runtime_dir + "\n");
  }
  return runtime;
}

void spawn_runtime_gc(const std::filesystem::path& node_path, const std::filesystem::path& payload_dir,
                      std::string_view runtime_root, std::string_view runtime_dir) {
  os::Command command;
  command.program = node_path;
  command.args = {os::path_text_lossy(display_path(payload_dir) / kUnpacker), "--gc", "--runtime-root",
                  std::string(runtime_root), "--keep", std::string(runtime_dir)};
  command.stdout_mode = os::Stream::Null;
  command.stderr_mode = os::Stream::Null;
  // The collection runs on by itself: dropping the process neither waits for it nor stops it.
  if (auto started = os::spawn(command); !started) {
    write_stderr("[desktop] 运行时回收未能启动（已忽略）: " + started.error() + "\n");
  }
}

}  // namespace korvi
