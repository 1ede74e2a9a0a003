/*
 * Serves the embedded page table. get decompresses one asset on each call. all decompresses every
 * asset in map order and stops at the first damaged stream. hash_sources joins the global hash
 * list with a page's own list. Nothing decoded is cached, so every call decodes afresh.
 */
#include "platform/assets/assets.h"

namespace korvi::platform::assets {

StartPageAssets::StartPageAssets(AssetMap assets, std::vector<HashSource> global_hashes,
                                 PageHashMap page_hashes)
    : assets_(std::move(assets)),
      global_hashes_(std::move(global_hashes)),
      page_hashes_(std::move(page_hashes)) {}

Result<std::optional<std::string>> StartPageAssets::get(std::string_view key) const {
  auto it = assets_.find(key);
  // An absent key is a success holding no value, kept apart from a damaged stream, which is an
  // error.
  if (it == assets_.end()) return std::optional<std::string>();
  auto bytes = brotli_decompress(it->second);
  if (!bytes) return fail("embedded asset " + it->first + ": " + bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::vector<std::pair<std::string, std::string>>> StartPageAssets::all() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(assets_.size());
  for (const auto& [key, stream] : assets_) {
    auto bytes = brotli_decompress(stream);
    if (!bytes) return fail("embedded asset " + key + ": " + bytes.error());
    out.emplace_back(key, std::move(*bytes));
  }
  return out;
}

std::vector<HashSource> StartPageAssets::hash_sources(std::string_view key) const {
  std::vector<HashSource> out = global_hashes_;
  if (auto it = page_hashes_.find(key); it != page_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

}  // namespace korvi::platform::assets
