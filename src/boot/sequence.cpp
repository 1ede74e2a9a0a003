/*
 * Locates the bundled node and the payload, then boots in stages: prepare the runtime, read the
 * stored credential, build the supervisor config and start the server through the caller's locking
 * hook. A failure at any stage becomes a BootFailure and stops the later stages.
 */
#include "boot/boot.h"
#include "platform/os/paths.h"

namespace korvi {

std::expected<BootPaths, BootFailure> locate_boot_paths(const Result<std::filesystem::path>& executable_path,
                                                        const Result<std::filesystem::path>& resource_dir) {
  // A path with no relative part, such as a bare root, names no directory that could hold node.
  // The executable is checked before the resource directory, so when both fail, its detail is the
  // one shown.
  if (!executable_path || !executable_path->has_relative_path() || !executable_path->has_parent_path()) {
    return std::unexpected(BootFailure{std::string(kLocateFailureTitle), std::string(kNoExecutableDirDetail)});
  }
  if (!resource_dir) {
    return std::unexpected(BootFailure{std::string(kLocateFailureTitle), std::string(kNoResourceDirDetail)});
  }
  return BootPaths{executable_path->parent_path() / platform::os::bundled_node_name(), *resource_dir / "payload"};
}

std::expected<BootPaths, BootFailure> locate_boot_paths() {
  return locate_boot_paths(platform::os::executable_path(), platform::os::resource_dir());
}

BootFailure start_failure(const StartError& error) {
  return BootFailure{start_error_title(error), start_error_detail(error)};
}

std::expected<BootedServer, BootFailure> boot_local_server(const BootPaths& paths, const BootHooks& hooks) {
  auto runtime = prepare_runtime(paths.node_path, paths.payload_dir);
  if (!runtime) {
    return std::unexpected(BootFailure{std::string(kPrepareFailureTitle), runtime_error_detail(runtime.error())});
  }
  // An unset credential hook counts as no credential. The credential is read only after the
  // runtime was prepared.
  const auto credential = hooks.stored_credential ? hooks.stored_credential() : std::nullopt;
  const SupervisorConfig config = build_supervisor_config(runtime->server_js, paths.node_path, credential);
  auto server = hooks.start_locked(config);
  if (!server) return std::unexpected(start_failure(server.error()));
  return BootedServer{paths, *std::move(runtime), *std::move(server)};
}

std::expected<BootedServer, BootFailure> boot_local_server(const BootHooks& hooks) {
  auto paths = locate_boot_paths();
  if (!paths) return std::unexpected(std::move(paths).error());
  return boot_local_server(*paths, hooks);
}

}  // namespace korvi
