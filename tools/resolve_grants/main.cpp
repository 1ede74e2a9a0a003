// korvi_resolve_grants OUTPUT_CPP APP_MANIFEST_JSON CAPABILITY_JSON...
#include <cstdio>
#include <string>
#include <vector>

#include "platform/acl/acl.h"
#include "tools/codegen/codegen.h"
#include "tools/resolve_grants/resolve.h"

namespace {

int failed(const std::string& message) {
  std::fprintf(stderr, "korvi_resolve_grants: %s\n", message.c_str());
  return 1;
}

}  // namespace

// argv[1] is the output, argv[2] the application manifest and argv[3] onward the capabilities; at
// least one capability is required.
int main(int argc, char** argv) {
  using namespace korvi::tools;
  if (argc < 4) {
    std::fprintf(stderr, "usage: korvi_resolve_grants OUTPUT_CPP APP_MANIFEST CAPABILITY...\n");
    return 2;
  }
  auto manifest_text = read_file(argv[2]);
  if (!manifest_text) return failed(manifest_text.error());
  auto app = grants::parse_manifest(*manifest_text);
  if (!app) return failed(std::string(argv[2]) + ": " + app.error());
  // resolve expands unqualified permission identifiers against kAppManifestName, so the
  // application's manifest must carry that name.
  if (app->name != korvi::platform::acl::kAppManifestName) {
    return failed(std::string(argv[2]) + ": the application's manifest must be named " +
                  std::string(korvi::platform::acl::kAppManifestName));
  }

  std::vector<grants::Capability> capabilities;
  for (int i = 3; i < argc; ++i) {
    auto text = read_file(argv[i]);
    if (!text) return failed(text.error());
    auto capability = grants::parse_capability(*text);
    if (!capability) return failed(std::string(argv[i]) + ": " + capability.error());
    capabilities.push_back(std::move(*capability));
  }

  korvi::platform::acl::Manifests manifests = korvi::platform::acl::platform_manifests();
  // emplace refuses a name already present, so the application cannot replace a platform manifest.
  if (!manifests.emplace(app->name, *app).second) {
    return failed("the manifest name " + app->name + " is taken by the platform");
  }
  // Fails on a duplicate capability identifier, an unknown permission or a set that includes
  // itself.
  auto table = grants::resolve(manifests, capabilities);
  if (!table) return failed(table.error());
  // generate_source cannot fail; only the write can.
  if (auto written = write_if_changed(argv[1], grants::generate_source(*app, *table)); !written) {
    return failed(written.error());
  }
  return 0;
}
