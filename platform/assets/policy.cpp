/*
 * Merges hash sources into a content security policy text. The policy is split on ";" into trimmed
 * directives. Each source goes to the first directive whose name matches its kind, ignoring ASCII
 * case, unless that directive already lists it. The directives are then joined again with "; ".
 */
#include <algorithm>

#include "platform/assets/assets.h"

namespace korvi::platform::assets {

namespace {

constexpr std::string_view kBlank = " \t\n\f\r";

std::string_view trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // Once find_first_not_of has found a character, find_last_not_of finds one too; e.g. "  a b "
  // gives first 2, last 4, length 3, so "a b".
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find_first_of(kBlank));
}

bool lists_source(std::string_view directive, std::string_view source) {
  // Skips the name, then compares whole blank-separated tokens, so a source counts only when
  // listed exactly, not as part of a longer token.
  std::string_view rest = directive.substr(directive_name(directive).size());
  while (!(rest = trim(rest)).empty()) {
    std::string_view token = rest.substr(0, rest.find_first_of(kBlank));
    if (token == source) return true;
    rest.remove_prefix(token.size());
  }
  return false;
}

// Directive names are ASCII case-insensitive.
bool same_name(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view directive_for(HashKind kind) {
  return kind == HashKind::Script ? "script-src" : "style-src";
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, std::span<const HashSource> sources) {
  if (sources.empty()) return std::string(policy);

  std::vector<std::string> directives;
  // The bound is <= so that a policy without a final ";" still yields its last directive, with
  // npos clamped to the size. Empty pieces, as from ";;" or a trailing ";", are dropped.
  for (std::size_t start = 0; start <= policy.size();) {
    std::size_t end = std::min(policy.find(';', start), policy.size());
    if (auto directive = trim(policy.substr(start, end - start)); !directive.empty()) {
      directives.emplace_back(directive);
    }
    start = end + 1;
  }

  for (const HashSource& source : sources) {
    std::string_view name = directive_for(source.kind);
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const std::string& d) { return same_name(directive_name(d), name); });
    if (it == directives.end()) {
      directives.push_back(std::string(name) + " " + source.text);
    } else if (!lists_source(*it, source.text)) {
      *it += " " + source.text;
    }
  }

  std::string out;
  for (const std::string& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

std::string policy_for_page(std::string_view policy, const StartPageAssets& assets,
                            std::string_view key) {
  std::vector<HashSource> sources = assets.hash_sources(key);
  return policy_with_hashes(policy, sources);
}

}  // namespace korvi::platform::assets
