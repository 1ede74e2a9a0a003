/*
 * Turns a failed server start into the title and detail text shown to the user, choosing the text
 * by which alternative the StartError holds. The detail of a time-out gives the limit both in
 * rounded whole seconds and in milliseconds.
 */
#include "server_supervisor/server_supervisor.h"

#include <cmath>
#include <limits>

#include "platform/os/text.h"

namespace korvi {
namespace {

// Merges the lambdas into one visitor, so std::visit calls the one whose parameter matches the
// held alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::uint64_t whole_seconds(std::uint64_t milliseconds) {
  // Rounds to the nearest second, so 1500 ms gives 2 and 499 ms gives 0.
  const double seconds = std::round(static_cast<double>(milliseconds) / 1000.0);
  // Only a positive rounded value goes on, so 0 to 499 ms end here as 0.
  if (!(seconds > 0)) return 0;
  // 2^64 is the first double beyond the type.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(seconds);
}

std::string start_error_title(const StartError& error) {
  return std::visit(Overload{
                        [](const NoFreePort&) { return std::string("无法启动：端口不可用"); },
                        [](const ReadyTimeout&) { return std::string("启动超时"); },
                        [](const ExitedBeforeReady&) { return std::string("本地服务器启动失败"); },
                    },
                    error);
}

std::string start_error_detail(const StartError& error) {
  return std::visit(
      Overload{
          [](const NoFreePort& e) {
            return "本地服务器找不到可用端口（从 " + std::to_string(e.from_port) +
                   " 起的一段范围均被占用）。\n请关闭占用端口的程序后重试。";
          },
          [](const ReadyTimeout& e) {
            return "本地服务器在 " + std::to_string(whole_seconds(e.timeout_ms)) + " 秒（" +
                   std::to_string(e.timeout_ms) +
                   "ms）内未就绪。\n请重试；若反复超时，可能是本机资源紧张或产物损坏。";
          },
          [](const ExitedBeforeReady& e) {
            const std::string status =
                e.exit_code ? "退出码 " + std::to_string(*e.exit_code) : std::string("未知退出码");
            // A tail that is empty or only white space adds no output section, so the detail ends
            // after the exit status.
            const std::string_view tail = platform::os::trim_whitespace(e.stderr_tail);
            const std::string output =
                tail.empty() ? std::string() : "\n\n错误输出：\n" + std::string(tail);
            return "本地服务器在就绪前退出（" + status + "）。" + output;
          },
      },
      error);
}

}  // namespace korvi
