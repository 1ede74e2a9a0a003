#include "tools/resolve_grants/resolve.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "tools/codegen/codegen.h"

namespace korvi::tools::grants {

using nlohmann::json;
using platform::acl::CommandAccessTable;
using platform::acl::CommandGrant;
using platform::acl::GrantContext;
using platform::acl::Manifests;
using platform::acl::Permission;
using platform::acl::PermissionManifest;

namespace {

// Every key of `object` must be one of `allowed`: a misspelt key would otherwise drop a
// grant without a word.
Status check_keys(const json& object, std::initializer_list<std::string_view> allowed,
                  std::string_view where) {
  if (!object.is_object()) return fail(std::string(where) + ": expected an object");
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(std::string(where) + ": unknown key \"" + key + "\"");
    }
  }
  return {};
}

Result<std::vector<std::string>> string_list(const json& object, const char* key,
                                             std::string_view where) {
  std::vector<std::string> out;
  if (!object.contains(key)) return out;
  const json& list = object.at(key);
  if (!list.is_array()) return fail(std::string(where) + ": \"" + key + "\" must be a list");
  for (const json& item : list) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      return fail(std::string(where) + ": \"" + key + "\" must hold non-empty strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::string> required_string(const json& object, const char* key, std::string_view where) {
  if (!object.contains(key) || !object.at(key).is_string() ||
      object.at(key).get_ref<const std::string&>().empty()) {
    return fail(std::string(where) + ": \"" + key + "\" must be a non-empty string");
  }
  return object.at(key).get<std::string>();
}

Result<json> parse_json(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("not valid JSON");
  return value;
}

struct Commands {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

class Resolver {
 public:
  explicit Resolver(const Manifests& manifests) : manifests_(manifests) {}

  // Expands a permission or set identifier as seen from manifest `base`.
  Status expand(std::string_view id, std::string_view base, Commands& out) {
    std::string manifest_name(base);
    std::string entry(id);
    if (std::size_t colon = id.rfind(':'); colon != std::string_view::npos) {
      manifest_name = id.substr(0, colon);
      entry = id.substr(colon + 1);
    }
    const std::string full = manifest_name + ":" + entry;
    auto manifest = manifests_.find(manifest_name);
    if (manifest == manifests_.end()) return fail("unknown permission " + full);
    if (std::find(stack_.begin(), stack_.end(), full) != stack_.end()) {
      return fail("permission set " + full + " includes itself");
    }

    const PermissionManifest& m = manifest->second;
    const std::vector<std::string>* members = nullptr;
    if (entry == "default" && m.default_set) {
      members = &*m.default_set;
    } else if (auto set = m.permission_sets.find(entry); set != m.permission_sets.end()) {
      members = &set->second;
    } else if (auto p = m.permissions.find(entry); p != m.permissions.end()) {
      out.allowed.insert(out.allowed.end(), p->second.allowed_commands.begin(),
                         p->second.allowed_commands.end());
      out.denied.insert(out.denied.end(), p->second.denied_commands.begin(),
                        p->second.denied_commands.end());
      return {};
    } else {
      return fail("unknown permission " + full);
    }

    stack_.push_back(full);
    for (const std::string& member : *members) KORVI_TRY(expand(member, m.name, out));
    stack_.pop_back();
    return {};
  }

 private:
  const Manifests& manifests_;
  std::vector<std::string> stack_;
};

void add_grants(platform::acl::GrantMap& map, const std::vector<std::string>& commands,
                const Capability& capability) {
  std::set<std::string> seen;
  for (const std::string& command : commands) {
    if (!seen.insert(command).second) continue;
    auto& grants = map[command];
    auto grant = [&](GrantContext context) {
      grants.push_back(CommandGrant{std::move(context), capability.windows, capability.webviews});
    };
    if (capability.local) grant(GrantContext::local());
    for (const std::string& url : capability.remote_urls) grant(GrantContext::remote(url));
  }
}

std::string list_source(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    if (out.size() > 1) out += ", ";
    out += cpp_string_literal(item);
  }
  return out + "}";
}

std::string grant_map_source(const platform::acl::GrantMap& map) {
  std::string out = "{";
  for (const auto& [command, grants] : map) {
    out += "\n      {" + cpp_string_literal(command) + ",\n       {";
    for (const CommandGrant& g : grants) {
      std::string context = g.context.kind == platform::acl::ContextKind::Local
                                ? "GrantContext::local()"
                                : "GrantContext::remote(" + cpp_string_literal(g.context.url_pattern) + ")";
      out += "\n           {" + context + ", " + list_source(g.window_labels) + ", " +
             list_source(g.webview_labels) + "},";
    }
    out += "\n       }},";
  }
  return out + "\n  }";
}

}  // namespace

Result<PermissionManifest> parse_manifest(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail("permission manifest: " + value.error());
  const json& root = *value;
  KORVI_TRY(check_keys(root, {"name", "default", "sets", "permissions"}, "permission manifest"));
  auto name = required_string(root, "name", "permission manifest");
  if (!name) return fail(name.error());
  PermissionManifest manifest{.name = *name, .default_set = {}, .permission_sets = {}, .permissions = {}};
  const std::string where = "permission manifest " + manifest.name;

  if (root.contains("default")) {
    auto ids = string_list(root, "default", where);
    if (!ids) return fail(ids.error());
    manifest.default_set = std::move(*ids);
  }
  if (root.contains("sets") && !root.at("sets").is_array()) {
    return fail(where + ": \"sets\" must be a list");
  }
  for (const json& set : root.value("sets", json::array())) {
    KORVI_TRY(check_keys(set, {"identifier", "permissions"}, where + " set"));
    auto id = required_string(set, "identifier", where + " set");
    if (!id) return fail(id.error());
    auto ids = string_list(set, "permissions", where + " set " + *id);
    if (!ids) return fail(ids.error());
    if (!manifest.permission_sets.emplace(*id, std::move(*ids)).second) {
      return fail(where + ": set " + *id + " is defined twice");
    }
  }
  if (!root.contains("permissions") || !root.at("permissions").is_array()) {
    return fail(where + ": \"permissions\" must be a list");
  }
  for (const json& p : root.at("permissions")) {
    KORVI_TRY(check_keys(p, {"identifier", "commands"}, where + " permission"));
    auto id = required_string(p, "identifier", where + " permission");
    if (!id) return fail(id.error());
    const std::string pwhere = where + " permission " + *id;
    const json commands = p.value("commands", json::object());
    KORVI_TRY(check_keys(commands, {"allow", "deny"}, pwhere + " commands"));
    auto allow = string_list(commands, "allow", pwhere);
    if (!allow) return fail(allow.error());
    auto deny = string_list(commands, "deny", pwhere);
    if (!deny) return fail(deny.error());
    if (*id == "default" || manifest.permission_sets.contains(*id)) {
      return fail(where + ": " + *id + " is both a set and a permission");
    }
    if (!manifest.permissions.emplace(*id, Permission{*id, std::move(*allow), std::move(*deny)}).second) {
      return fail(where + ": permission " + *id + " is defined twice");
    }
  }
  return manifest;
}

Result<Capability> parse_capability(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return fail("capability: " + value.error());
  const json& root = *value;
  KORVI_TRY(check_keys(root, {"identifier", "description", "local", "remote", "webviews", "windows", "permissions"},
                       "capability"));
  auto id = required_string(root, "identifier", "capability");
  if (!id) return fail(id.error());
  Capability capability;
  capability.identifier = *id;
  const std::string where = "capability " + capability.identifier;

  if (root.contains("local")) {
    if (!root.at("local").is_boolean()) return fail(where + ": \"local\" must be true or false");
    capability.local = root.at("local").get<bool>();
  }
  if (root.contains("remote")) {
    KORVI_TRY(check_keys(root.at("remote"), {"urls"}, where + " remote"));
    auto urls = string_list(root.at("remote"), "urls", where + " remote");
    if (!urls) return fail(urls.error());
    capability.remote_urls = std::move(*urls);
  }
  auto webviews = string_list(root, "webviews", where);
  if (!webviews) return fail(webviews.error());
  auto windows = string_list(root, "windows", where);
  if (!windows) return fail(windows.error());
  auto permissions = string_list(root, "permissions", where);
  if (!permissions) return fail(permissions.error());
  capability.webviews = std::move(*webviews);
  capability.windows = std::move(*windows);
  capability.permissions = std::move(*permissions);

  if (capability.webviews.empty() && capability.windows.empty()) {
    return fail(where + ": names no web view and no window");
  }
  if (!capability.local && capability.remote_urls.empty()) {
    return fail(where + ": allows neither local nor remote pages");
  }
  return capability;
}

Result<CommandAccessTable> resolve(const Manifests& manifests,
                                   const std::vector<Capability>& capabilities) {
  CommandAccessTable table;
  std::set<std::string_view> identifiers;
  for (const Capability& capability : capabilities) {
    if (!identifiers.insert(capability.identifier).second) {
      return fail("capability " + capability.identifier + " is defined twice");
    }
    Commands commands;
    Resolver resolver(manifests);
    for (const std::string& id : capability.permissions) {
      if (auto ok = resolver.expand(id, platform::acl::kAppManifestName, commands); !ok) {
        return fail("capability " + capability.identifier + ": " + ok.error());
      }
    }
    add_grants(table.allowed, commands.allowed, capability);
    add_grants(table.denied, commands.denied, capability);
  }
  return table;
}

std::string generate_source(const PermissionManifest& app, const CommandAccessTable& table) {
  std::string permissions = "{";
  for (const auto& [id, p] : app.permissions) {
    permissions += "\n          {" + cpp_string_literal(id) + ", {" + cpp_string_literal(p.identifier) +
                   ", " + list_source(p.allowed_commands) + ", " + list_source(p.denied_commands) + "}},";
  }
  permissions += "\n      }";
  std::string sets = "{";
  for (const auto& [id, members] : app.permission_sets) {
    sets += "\n          {" + cpp_string_literal(id) + ", " + list_source(members) + "},";
  }
  sets += "}";
  std::string default_set = app.default_set ? "std::vector<std::string>" + list_source(*app.default_set)
                                            : "std::nullopt";

  return "// Generated from config/permissions and config/capabilities by korvi_resolve_grants\n"
         "// while building. Do not edit.\n"
         "#include \"config/access_table.h\"\n\n"
         "namespace korvi::config {\n\n"
         "using platform::acl::CommandAccessTable;\n"
         "using platform::acl::GrantContext;\n"
         "using platform::acl::PermissionManifest;\n\n"
         "PermissionManifest app_manifest() {\n"
         "  return PermissionManifest{\n"
         "      .name = " + cpp_string_literal(app.name) + ",\n"
         "      .default_set = " + default_set + ",\n"
         "      .permission_sets = " + sets + ",\n"
         "      .permissions = " + permissions + ",\n"
         "  };\n"
         "}\n\n"
         "CommandAccessTable resolved_access_table() {\n"
         "  CommandAccessTable table;\n"
         "  table.allowed = " + grant_map_source(table.allowed) + ";\n"
         "  table.denied = " + grant_map_source(table.denied) + ";\n"
         "  return table;\n"
         "}\n\n"
         "}  // namespace korvi::config\n";
}

}  // namespace korvi::tools::grants
