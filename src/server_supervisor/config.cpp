#include "server_supervisor/server_supervisor.h"

#include "platform/os/env.h"
#include "platform/os/file_trust.h"
#include "platform/os/paths.h"
#include "platform/os/text.h"
#include "platform/core/stderr.h"

namespace korvi {
namespace {

namespace os = platform::os;

constexpr std::uint16_t kDefaultPort = 31415;

// An optional "+" and one or more ASCII digits, at most 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t first_port() {
  const auto value = os::read_env("KORVI_DESKTOP_PORT");
  if (!value) return kDefaultPort;
  return parse_port(os::trim_whitespace(*value)).value_or(kDefaultPort);
}

bool has_text(std::string_view value) { return !os::trim_whitespace(value).empty(); }

std::string default_cwd() {
  if (auto value = os::read_env("KORVI_DEFAULT_CWD")) return *value;
  auto dir = os::current_dir();
  return dir ? os::path_text_lossy(*dir) : std::string();
}

// What is wrong with a directory or link on the way to an env file.
const char* fault_on_the_way(os::FileTrust trust) {
  switch (trust) {
    case os::FileTrust::OtherOwner: return "属于其他用户";
    case os::FileTrust::WritableByOthers: return "所有用户均可写入";
    case os::FileTrust::WritableByGroup: return "所属组可写入，且该组并非本用户专属";
    case os::FileTrust::Absent:
    case os::FileTrust::Trusted:
    case os::FileTrust::NotRegularFile:
    case os::FileTrust::TooManyLinks: break;
  }
  return "无法判断";
}

// Why an env file is not handed to the server, or nothing when it is (or there is none).
std::optional<std::string> distrust_reason(const os::FileVerdict& verdict) {
  switch (verdict.judged) {
    case os::Judged::Directory:
      return "途经目录 " + os::path_text_lossy(verdict.at) + " " + fault_on_the_way(verdict.trust);
    case os::Judged::Link:
      if (verdict.trust == os::FileTrust::TooManyLinks) {
        return "跟随的符号链接超过 " + std::to_string(os::kMaxLinksFollowed) + " 个，可能成环（止于 " +
               os::path_text_lossy(verdict.at) + "）";
      }
      return "途经符号链接 " + os::path_text_lossy(verdict.at) + " " + fault_on_the_way(verdict.trust);
    case os::Judged::LinkTarget:
      switch (verdict.trust) {
        case os::FileTrust::Trusted: return std::nullopt;
        case os::FileTrust::Absent: return "是符号链接，其目标不存在";
        case os::FileTrust::NotRegularFile: return "是符号链接，其目标不是普通文件";
        case os::FileTrust::OtherOwner: return "是符号链接，其目标属于其他用户";
        case os::FileTrust::WritableByOthers: return "是符号链接，其目标所有用户均可写入";
        case os::FileTrust::WritableByGroup: return "是符号链接，其目标所属组可写入，且该组并非本用户专属";
        case os::FileTrust::TooManyLinks: break;
      }
      break;
    case os::Judged::Entry:
      switch (verdict.trust) {
        case os::FileTrust::Absent:
        case os::FileTrust::Trusted: return std::nullopt;
        case os::FileTrust::NotRegularFile: return "不是普通文件";
        case os::FileTrust::OtherOwner: return "属于其他用户";
        case os::FileTrust::WritableByOthers: return "所有用户均可写入";
        case os::FileTrust::WritableByGroup: return "所属组可写入，且该组并非本用户专属";
        case os::FileTrust::TooManyLinks: break;
      }
      break;
  }
  return "无法判断";
}

}  // namespace

SupervisorConfig build_supervisor_config(const std::filesystem::path& server_entry,
                                         const std::filesystem::path& node_path,
                                         const std::optional<std::string>& stored_credential) {
  SupervisorConfig config;
  config.server_entry = server_entry;
  config.node_path = node_path;
  config.port = first_port();
  config.env["KORVI_DESKTOP_RELEASE"] = "1";
  if (auto source = os::read_env("KORVI_DEFAULT_SOURCE"); source && has_text(*source)) {
    config.env["KORVI_DEFAULT_SOURCE"] = *source;
  }
  if (std::string cwd = default_cwd(); !cwd.empty()) config.env["KORVI_DEFAULT_CWD"] = cwd;
  if (stored_credential && has_text(*stored_credential)) {
    config.env["KORVI_DESKTOP_CREDENTIAL"] = *stored_credential;
  }
  return config;
}

std::vector<std::filesystem::path> existing_in_dir(std::string_view directory,
                                                   std::span<const std::string_view> names) {
  std::vector<std::filesystem::path> found;
  // The server runs in its entry's directory, where Node would take a relative path from: the
  // directory is made whole against our own working directory first, so that the file Node
  // opens is the one judged here. Without a working directory there is nothing to judge.
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::absolute(os::path_from_text(directory), error);
  if (error) return found;
  // Node honours NODE_OPTIONS in an env file, so whoever could write one runs code in the
  // server, which holds our token: only a file that nobody but the user (or root) could have
  // written is passed. Node opens the path again later, so the whole way to it (each
  // directory and link) must be out of everybody else's reach too, or a swap in between would
  // hand Node another file.
  for (const std::string_view name : names) {
    auto path = dir / os::path_from_text(name);
    const os::FileVerdict verdict = os::file_trust(path);
    if (verdict.trust == os::FileTrust::Trusted) {
      found.push_back(std::move(path));
    } else if (const auto why = distrust_reason(verdict)) {
      write_stderr("[desktop] 已忽略环境文件 " + os::path_text_lossy(path) + ": " + *why + "\n");
    }
  }
  return found;
}

}  // namespace korvi
