/*
 * Interprets the unpacker's captured output. The last non-empty line is parsed as JSON. A report
 * with "ok" true must carry the string members serverJs, runtimeRoot and runtimeDir and come with
 * exit code 0. Anything else becomes a RuntimePrepError, using the report's own code and message
 * when it gives them.
 */
#include "boot/boot.h"
#include "platform/os/paths.h"
#include "platform/os/text.h"

namespace korvi {
namespace {

using Failure = std::unexpected<RuntimePrepError>;

Failure extract_failed(std::string message) {
  return Failure(RuntimePrepError{"extract-failed", std::move(message)});
}

// The last line that is not empty once trimmed, in its trimmed form.
std::optional<std::string_view> last_nonempty_line(std::string_view text) {
  // Example: "log\n{...}\n\n" yields "{...}". The text is cut at each newline from the end until a
  // line with content remains.
  while (!text.empty()) {
    const auto nl = text.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    const std::string_view trimmed = platform::os::trim_whitespace(line);
    if (!trimmed.empty()) return trimmed;
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const UnpackReport& report, std::string_view member) {
  // A report that is not an object, or a member that is absent or not a string, gives none.
  if (!report.is_object()) return std::nullopt;
  const auto it = report.find(member);
  if (it == report.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// How a Rust-minded reader would show an optional exit code: "Some(3)" or "None".
std::string optional_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

}  // namespace

std::expected<std::string, RuntimePrepError> report_string_field(const UnpackReport& report,
                                                                 std::string_view member) {
  if (auto value = string_member(report, member)) return *std::move(value);
  return extract_failed("解包器输出缺少字段 " + std::string(member));
}

std::expected<PreparedRuntime, RuntimePrepError> read_unpack_output(
    std::string_view stdout_bytes, const platform::os::ExitStatus& status) {
  const std::string text = platform::os::utf8_lossy(stdout_bytes);
  const auto line = last_nonempty_line(text);
  if (!line) return extract_failed("解包器无任何输出");

  auto parsed = platform::parse_json(*line);
  if (!parsed) return extract_failed("解包器输出不是合法 JSON：" + parsed.error());
  const UnpackReport& report = *parsed;

  const auto ok_member = report.is_object() ? report.find("ok") : report.end();
  const bool ok = ok_member != report.end() && ok_member->is_boolean() && ok_member->get<bool>();
  // A report that is not an object, lacks "ok", or has any value there but true counts as a
  // failure. The exit status is not looked at in that case, so an unpacker code such as
  // "disk-full" reaches the start page unchanged.
  if (!ok) {
    return Failure(RuntimePrepError{string_member(report, "code").value_or("extract-failed"),
                                    string_member(report, "message").value_or("解包运行时失败")});
  }

  PreparedRuntime runtime;
  auto server_js = report_string_field(report, "serverJs");
  if (!server_js) return Failure(std::move(server_js).error());
  auto runtime_root = report_string_field(report, "runtimeRoot");
  if (!runtime_root) return Failure(std::move(runtime_root).error());
  auto runtime_dir = report_string_field(report, "runtimeDir");
  if (!runtime_dir) return Failure(std::move(runtime_dir).error());
  // An absent or non-boolean "unpacked" means false.
  const auto unpacked = report.find("unpacked");
  runtime.unpacked = unpacked != report.end() && unpacked->is_boolean() && unpacked->get<bool>();

  // This is reached only after the required members were found, so a missing member is reported
  // ahead of a bad exit. An absent exit code also differs from 0 and fails; it is shown as "None".
  if (status.code != 0) {
    return extract_failed("解包器报告成功但退出码为 " + optional_code_text(status.code));
  }
  runtime.server_js = platform::os::path_from_text(*server_js);
  runtime.runtime_root = *std::move(runtime_root);
  runtime.runtime_dir = *std::move(runtime_dir);
  return runtime;
}

}  // namespace korvi
