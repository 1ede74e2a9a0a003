// The application's permission manifest and the command access table, resolved from
// config/permissions and config/capabilities while building.
#pragma once

#include "platform/acl/acl.h"

namespace korvi::config {

// The manifest "__app-acl__": the shell's own commands in nine permissions.
[[nodiscard]] platform::acl::PermissionManifest app_manifest();

// The grants of "host-capability" and "pane-capability", by command.
[[nodiscard]] platform::acl::CommandAccessTable resolved_access_table();

// The application has its own manifest, so its own commands need grants too.
inline constexpr platform::acl::OwnManifest kOwnManifest = platform::acl::OwnManifest::Present;

}  // namespace korvi::config
