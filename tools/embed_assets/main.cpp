// korvi_embed_assets FRONTEND_DIR OUTPUT_CPP
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/codegen/codegen.h"
#include "tools/embed_assets/embed.h"

// Exits with 2 on wrong usage, 1 when reading, generating or writing fails, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: korvi_embed_assets FRONTEND_DIR OUTPUT_CPP\n");
    return 2;
  }
  // read_frontend sorts the files by key, so equal input gives equal output and write_if_changed
  // can leave the file alone.
  auto files = korvi::tools::embed::read_frontend(argv[1]);
  if (!files) {
    std::fprintf(stderr, "korvi_embed_assets: %s\n", files.error().c_str());
    return 1;
  }
  auto source = korvi::tools::embed::generate_source(*files);
  if (!source) {
    std::fprintf(stderr, "korvi_embed_assets: %s\n", source.error().c_str());
    return 1;
  }
  if (auto written = korvi::tools::write_if_changed(argv[2], *source); !written) {
    std::fprintf(stderr, "korvi_embed_assets: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
