// The application's own pages: files embedded at build time, each stored as one Brotli
// stream under its absolute key ("/index.html"), together with the script hash sources
// that the content security policy of those pages admits.
//
// The table is built once and only read afterwards, from any thread, without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace korvi::platform::assets {

// Which directive a hash source belongs to.
enum class HashKind { Script, Style };

// One content-security-policy hash source, e.g. 'sha256-…' (quotes included).
struct HashSource {
  HashKind kind = HashKind::Script;
  std::string text;

  bool operator==(const HashSource&) const = default;
};

class StartPageAssets {
 public:
  // Key → Brotli stream. The bytes are not copied: they live in the program's constant data.
  using AssetMap = std::map<std::string, std::span<const std::uint8_t>, std::less<>>;
  // HTML page key → the hash sources of the scripts written inside that page.
  using PageHashMap = std::map<std::string, std::vector<HashSource>, std::less<>>;

  StartPageAssets() = default;
  StartPageAssets(AssetMap assets, std::vector<HashSource> global_hashes, PageHashMap page_hashes);

  // The decompressed bytes stored under exactly `key`; nothing for any other key (no
  // case folding, no added or dropped "/"). An error means a damaged stream.
  [[nodiscard]] Result<std::optional<std::string>> get(std::string_view key) const;

  // Every asset as (key, decompressed bytes), in key order.
  [[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> all() const;

  // The hash sources that apply to the page under `key`: the global list, then the page's
  // own list. A key without an entry of its own gets the global list alone.
  [[nodiscard]] std::vector<HashSource> hash_sources(std::string_view key) const;

  [[nodiscard]] const AssetMap& compressed() const { return assets_; }
  [[nodiscard]] const std::vector<HashSource>& global_hashes() const { return global_hashes_; }
  [[nodiscard]] const PageHashMap& page_hashes() const { return page_hashes_; }

 private:
  AssetMap assets_;
  std::vector<HashSource> global_hashes_;
  PageHashMap page_hashes_;
};

// Decodes one complete Brotli stream (RFC 7932). Truncated input, bytes after the end of
// the stream and malformed data are errors.
[[nodiscard]] Result<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// The policy text with each hash source appended to its directive ("script-src" or
// "style-src"); a directive the policy lacks is added at the end. A source the directive
// already lists is not repeated. With no sources the policy comes back unchanged.
[[nodiscard]] std::string policy_with_hashes(std::string_view policy,
                                             std::span<const HashSource> sources);

// The Content-Security-Policy header for the page served under `key`.
[[nodiscard]] std::string policy_for_page(std::string_view policy, const StartPageAssets& assets,
                                          std::string_view key);

}  // namespace korvi::platform::assets
