// Semantic Versioning 2.0.0 (https://semver.org/options/v2.0.0.html).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::config {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // without the leading "-"; empty when there is none
  std::string build_metadata;  // without the leading "+"; empty when there is none

  bool operator==(const SemanticVersion&) const = default;
};

// MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD]: numbers without leading zeros that fit 64
// bits; dot-separated identifiers of [0-9A-Za-z-], none empty, numeric pre-release
// identifiers without leading zeros.
[[nodiscard]] Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace korvi::config
