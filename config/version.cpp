/*
 * Parses semantic version strings into SemanticVersion, reporting the first rule broken. The build
 * metadata after '+' is split off and checked first, then a pre-release after the first '-' of
 * what remains, and what is left must be exactly three decimal numbers separated by dots.
 */
#include "config/version.h"

#include <charconv>

namespace korvi::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "0" alone is accepted, but "01" is rejected. A digit string too long for 64 bits, such as
// "18446744073709551616", makes from_chars report out of range.
Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (text.empty() || !all_digits(text)) {
    return fail(std::string(what) + " is not a decimal number");
  }
  if (text.size() > 1 && text[0] == '0') {
    return fail(std::string(what) + " has a leading zero");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(std::string(what) + " does not fit 64 bits");
  }
  return value;
}

enum class Part { PreRelease, Build };

// Checks the identifiers between the dots one by one. An empty whole, a leading or trailing dot,
// or ".." each yield an empty identifier and fail.
Status check_identifiers(std::string_view text, Part part) {
  std::string_view what = part == Part::PreRelease ? "pre-release" : "build metadata";
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    // With no further dot, the npos length takes the rest of the text.
    std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return fail(std::string(what) + " has an empty identifier");
    for (char c : id) {
      if (!is_identifier_char(c)) {
        return fail(std::string(what) + " has the character '" + c + "'");
      }
    }
    // Only all-digit pre-release identifiers are held to the leading-zero rule: "01" fails, while
    // "0a" and build metadata "001" pass.
    if (part == Part::PreRelease && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail("numeric pre-release identifier " + std::string(id) + " has a leading zero");
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto error = [&](const std::string& why) {
    return fail("invalid version \"" + std::string(text) + "\": " + why);
  };

  SemanticVersion version;
  std::string_view core = text;
  // '+' is split off before '-' is looked for, so in "1.0.0+build-5" the dash stays in the build
  // metadata.
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build_metadata = core.substr(plus + 1);
    if (auto ok = check_identifiers(version.build_metadata, Part::Build); !ok) return error(ok.error());
    core = core.substr(0, plus);
  }
  // Only the first dash counts: "1.0.0-rc-1" has pre-release "rc-1".
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = core.substr(dash + 1);
    if (auto ok = check_identifiers(version.pre_release, Part::PreRelease); !ok) return error(ok.error());
    core = core.substr(0, dash);
  }

  std::size_t first = core.find('.');
  std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos || core.find('.', second + 1) != std::string_view::npos) {
    return error("expected MAJOR.MINOR.PATCH");
  }
  auto major = parse_number(core.substr(0, first), "major");
  if (!major) return error(major.error());
  auto minor = parse_number(core.substr(first + 1, second - first - 1), "minor");
  if (!minor) return error(minor.error());
  auto patch = parse_number(core.substr(second + 1), "patch");
  if (!patch) return error(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace korvi::config
