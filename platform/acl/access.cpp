/*
 * Compiles the command grants into AccessControl and decides for each call which grants apply.
 * Build compiles every grant's URL pattern and its window and web view label globs, keeping
 * allowed and denied grants apart by command. check_access classifies the calling page as local or
 * remote, lets any matching denial win, and then returns pointers to every allowed grant whose
 * page context and labels fit.
 */
#include "platform/acl/acl.h"
#include "platform/core/app_origin.h"
#include "platform/url/url.h"

namespace korvi::platform::acl {

namespace {

// The first pattern that does not compile stops the whole list, with that pattern named in the
// error.
Result<std::vector<LabelGlob>> compile_labels(const std::vector<std::string>& patterns) {
  std::vector<LabelGlob> out;
  for (const std::string& pattern : patterns) {
    auto glob = LabelGlob::compile(pattern);
    if (!glob) return fail("label pattern \"" + pattern + "\": " + glob.error());
    out.push_back(std::move(*glob));
  }
  return out;
}

bool any_matches(const std::vector<LabelGlob>& globs, std::string_view label) {
  for (const LabelGlob& glob : globs) {
    if (glob.matches(label)) return true;
  }
  return false;
}

// Where the calling page is. A remote page whose address does not parse has no `remote`
// address and so matches no remote pattern.
struct CallContext {
  bool local = false;
  std::optional<url::Url> remote;
};

// A page counts as local only on the custom scheme with the application host and no explicit port.
// An address that does not parse gives the default, neither local nor remote.
CallContext context_of(std::string_view page_url) {
  auto parsed = url::parse(page_url);
  if (!parsed) return {};
  const auto& host = parsed->host_record();
  if (parsed->scheme() == kCustomScheme && host && host->serialize() == kAppHost &&
      !parsed->port_number()) {
    return {.local = true, .remote = std::nullopt};
  }
  return {.local = false, .remote = std::move(*parsed)};
}

// A grant without a URL pattern applies only to local pages; one with a pattern applies only to
// remote pages it matches.
bool context_matches(const CallContext& call, const std::optional<url::UrlPattern>& pattern) {
  if (!pattern) return call.local;
  return !call.local && call.remote && pattern->matches(*call.remote);
}

// A loopback pattern with any port stands for the application's server, whose port is chosen
// at run time: it lets in only a page on that port, and no loopback page while there is none.
bool grant_matches(const CallContext& call, const std::optional<url::UrlPattern>& pattern,
                   std::optional<std::uint16_t> server_port) {
  if (!context_matches(call, pattern)) return false;
  if (!pattern || !pattern->is_loopback_any_port()) return true;
  const auto port = call.remote->port_number() ? call.remote->port_number() : url::default_port(call.remote->scheme());
  return server_port && port == server_port;
}

// Commands without the "platform:" or "plugin:" prefix belong to the application.
bool is_own_command(std::string_view command) {
  return !command.starts_with("platform:") && !command.starts_with("plugin:");
}

}  // namespace

// The same loop compiles table.allowed into allowed_ and table.denied into denied_. operator[]
// creates the command's entry even when its grant list is empty.
Result<AccessControl> AccessControl::build(Manifests manifests, CommandAccessTable table,
                                           OwnManifest own_manifest) {
  AccessControl control;
  for (auto [source, target] : {std::pair{&table.allowed, &control.allowed_},
                                std::pair{&table.denied, &control.denied_}}) {
    for (const auto& [command, grants] : *source) {
      auto& compiled = (*target)[command];
      for (const CommandGrant& grant : grants) {
        CompiledGrant entry{.grant = grant, .url = std::nullopt, .windows = {}, .webviews = {}};
        if (grant.context.kind == ContextKind::Remote) {
          auto pattern = url::compile_pattern(grant.context.url_pattern);
          if (!pattern) {
            return fail("command " + command + ": URL pattern \"" + grant.context.url_pattern +
                        "\": " + pattern.error());
          }
          entry.url = std::move(*pattern);
        }
        auto windows = compile_labels(grant.window_labels);
        if (!windows) return fail("command " + command + ": " + windows.error());
        auto webviews = compile_labels(grant.webview_labels);
        if (!webviews) return fail("command " + command + ": " + webviews.error());
        entry.windows = std::move(*windows);
        entry.webviews = std::move(*webviews);
        compiled.push_back(std::move(entry));
      }
    }
  }
  control.manifests_ = std::move(manifests);
  control.table_ = std::move(table);
  control.own_manifest_ = own_manifest;
  return control;
}

Result<std::vector<const CommandGrant*>> check_access(const AccessControl& control,
                                                      std::string_view command,
                                                      std::string_view webview_label,
                                                      std::string_view window_label,
                                                      std::string_view page_url,
                                                      std::optional<std::uint16_t> server_port) {
  const std::string name = "command \"" + std::string(command) + "\"";
  const CallContext call = context_of(page_url);

  // A denial is checked before any allowance and wins. It matches on page context alone, without
  // the labels or the server port.
  if (auto denied = control.denied_.find(command); denied != control.denied_.end()) {
    for (const auto& entry : denied->second) {
      if (context_matches(call, entry.url)) return fail(name + " is denied on this page");
    }
  }

  auto allowed = control.allowed_.find(command);
  if (allowed == control.allowed_.end()) {
    // Only when the application has no manifest of its own may its own commands run without any
    // grant, with no grants returned.
    if (control.own_manifest_ == OwnManifest::Absent && is_own_command(command)) {
      return std::vector<const CommandGrant*>{};
    }
    return fail(name + " is not allowed: no capability grants it");
  }

  std::vector<const CommandGrant*> grants;
  for (const auto& entry : allowed->second) {
    // A grant needs its page context, including the server-port rule, and a match on either the
    // web view label or the window label.
    if (grant_matches(call, entry.url, server_port) &&
        (any_matches(entry.webviews, webview_label) || any_matches(entry.windows, window_label))) {
      grants.push_back(&entry.grant);
    }
  }
  if (grants.empty()) {
    return fail(name + " is not allowed for web view \"" + std::string(webview_label) +
                "\" on this page");
  }
  // The pointers refer to grants inside `control` and are valid only as long as it is.
  return grants;
}

}  // namespace korvi::platform::acl
