// Label patterns of the capability grants: matched against a whole web-view or window
// label, case-sensitively; "*" stands for any run of characters (the empty run too), and
// every other character for itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::platform::acl {

class LabelGlob {
 public:
  // An empty pattern is refused: no label is empty, so it could only be a mistake.
  [[nodiscard]] static Result<LabelGlob> compile(std::string_view pattern);

  [[nodiscard]] bool matches(std::string_view label) const;
  [[nodiscard]] const std::string& pattern() const { return pattern_; }

 private:
  explicit LabelGlob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;  // runs of "*" collapsed to one
};

}  // namespace korvi::platform::acl
