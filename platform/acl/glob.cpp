#include "platform/acl/glob.h"

namespace korvi::platform::acl {

Result<LabelGlob> LabelGlob::compile(std::string_view pattern) {
  if (pattern.empty()) return fail("empty label pattern");
  std::string collapsed;
  for (char c : pattern) {
    if (c == '*' && !collapsed.empty() && collapsed.back() == '*') continue;
    collapsed += c;
  }
  return LabelGlob(std::move(collapsed));
}

bool LabelGlob::matches(std::string_view label) const {
  // Greedy matching that, on a mismatch, lets the last "*" take one more character. With
  // only one wildcard kind this never needs more than that one resume point.
  std::size_t p = 0, l = 0;
  std::size_t star = std::string::npos, star_label = 0;
  while (l < label.size()) {
    if (p < pattern_.size() && pattern_[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern_.size() && pattern_[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern_.size() && pattern_[p] == '*') ++p;
  return p == pattern_.size();
}

}  // namespace korvi::platform::acl
