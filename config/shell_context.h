// The application context: everything about the application that is fixed when the
// program is built (identity, package metadata, the security policy of its own pages, the
// embedded start page, the default window icon, the capability grants and the global page
// scripts). Built once
// at start, then read-only for the rest of the run; read from any thread without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/version.h"
#include "platform/acl/acl.h"
#include "platform/assets/assets.h"

namespace korvi::config {

inline constexpr std::string_view kProductName = "korvi";
inline constexpr std::string_view kVersion = "0.3.9";
inline constexpr std::string_view kIdentifier = "com.fernquay.korvi-desktop";
inline constexpr std::string_view kPackageName = "korvi-desktop";
inline constexpr std::string_view kFrontendFolder = "frontend";
inline constexpr std::array<std::string_view, 5> kPackageIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico",
};
// The Node.js runtime, which the package places as "node.exe" beside the executable.
inline constexpr std::string_view kExternalBinary = "binaries/node";

// The content security policy of the pages the application serves itself: scripts and
// styles from its own origin only, connections to that origin and the command channel.
[[nodiscard]] std::string content_security_policy();

enum class GlobalPageApi { Off, On };
enum class FreezePrototype { Off, On };

// The settings the application sets; everything else keeps the platform's default. The
// configuration declares no window (window "main" is made in code), no tray icon and no
// plugin settings.
struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_folder;
  std::string content_security_policy;
  std::vector<std::string> package_icons;
  std::vector<std::string> external_binaries;
  GlobalPageApi global_page_api = GlobalPageApi::On;
  FreezePrototype freeze_prototype = FreezePrototype::Off;
};

struct PackageMeta {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image: 4 bytes a pixel (red, green, blue, alpha), rows from the top.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ShellContext {
  ShellConfig config;
  platform::assets::StartPageAssets assets;
  // Given to every window that sets no icon of its own; the 16-pixel image of the
  // executable's icon group.
  WindowIcon default_window_icon;
  PackageMeta package;
  // The platform's manifests and the application's own ("__app-acl__"), the resolved
  // command access table with its patterns compiled, and the own-manifest flag (set).
  platform::acl::AccessControl access;
  // Put into every page of every web view, in this order, before the page's own scripts.
  std::vector<std::string> global_scripts;
};

// The default window icon as the build embedded it from icons/window-icon-16.rgba.
[[nodiscard]] WindowIcon default_window_icon();

// Builds the context from the embedded start page (config/start_page.h) and the platform's
// global page scripts, in the order they are to run. A constant that fails to parse (the
// version, a label or URL pattern of the grants) is a fatal stop: the program cannot run
// without its context.
[[nodiscard]] ShellContext build_shell_context(platform::assets::StartPageAssets assets,
                                               std::vector<std::string> global_scripts);

}  // namespace korvi::config
