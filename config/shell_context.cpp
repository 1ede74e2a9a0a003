/*
 * Builds the one application context at start: the fixed identity strings and the content security
 * policy go into ShellConfig, the version constant is parsed into PackageMeta, and the platform's
 * manifests plus the application's own are compiled with the resolved access table into
 * AccessControl. Any failure in the version or the access build stops the program.
 */
#include "config/shell_context.h"

#include "config/access_table.h"
#include "platform/core/app_origin.h"
#include "platform/core/fatal.h"

namespace korvi::config {

// Scripts and styles come only from the page's own origin; connections may also go to the command
// channel, whose origin is appended after "ipc: ".
std::string content_security_policy() {
  return "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self' ipc: " +
         std::string(platform::kIpcOrigin);
}

ShellContext build_shell_context(platform::assets::StartPageAssets assets,
                                 std::vector<std::string> global_scripts) {
  ShellConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.frontend_folder = kFrontendFolder;
  config.content_security_policy = content_security_policy();
  config.package_icons.assign(kPackageIcons.begin(), kPackageIcons.end());
  config.external_binaries.emplace_back(kExternalBinary);

  // The same constant as config.version, parsed again so that a bad version string stops the
  // program here instead of being carried on as text.
  auto version = parse_semantic_version(kVersion);
  if (!version) fatal_stop("cannot build the application context: " + version.error());
  PackageMeta package{
      .name = std::string(kProductName),
      .version = std::move(*version),
      .authors = {},
      .description = "korvi 桌面版：基于桌面 Web 视图平台的轻量外壳，复用 Web 应用独立自包含的构建",
      .package_name = std::string(kPackageName),
  };

  // insert_or_assign lets the application's manifest replace a platform manifest of the same name
  // instead of being dropped.
  platform::acl::Manifests manifests = platform::acl::platform_manifests();
  platform::acl::PermissionManifest own = app_manifest();
  manifests.insert_or_assign(own.name, std::move(own));
  // Compiles every URL and label pattern of the grants; the first one that fails to compile makes
  // the whole context fatal.
  auto access = platform::acl::AccessControl::build(std::move(manifests), resolved_access_table(),
                                                    kOwnManifest);
  if (!access) fatal_stop("cannot build the application context: " + access.error());

  return ShellContext{
      .config = std::move(config),
      .assets = std::move(assets),
      .default_window_icon = default_window_icon(),
      .package = std::move(package),
      .access = std::move(*access),
      .global_scripts = std::move(global_scripts),
  };
}

}  // namespace korvi::config
