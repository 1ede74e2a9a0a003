/*
 * Formats doubles for the "[panes] " lines with std::to_chars in three styles. Each public
 * function first sends NaN and the infinities through `special`, so to_chars only ever sees finite
 * values.
 */
#include "native_layout/debug_text.h"
#include "platform/core/stderr.h"

#include <charconv>
#include <cmath>

namespace korvi::layout_text {

namespace {

// Not-a-number and the infinities are written the same way by all three forms.
std::optional<std::string> special(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return std::nullopt;
}

// With a precision, to_chars writes exactly that many decimals; without one, it writes the
// shortest text that reads back in the given format.
std::string chars(double value, std::chars_format format, std::optional<int> precision = std::nullopt) {
  // Enough for any double in fixed notation (309 digits before the point, 1074 after).
  char buffer[1100];
  auto done = precision ? std::to_chars(buffer, buffer + sizeof buffer, value, format, *precision)
                        : std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, done.ptr);
}

}  // namespace

std::string one_decimal(double value) {
  if (auto text = special(value)) return *text;
  return chars(value, std::chars_format::fixed, 1);
}

std::string plain_number(double value) {
  if (auto text = special(value)) return *text;
  return chars(value, std::chars_format::fixed);
}

std::string debug_number(double value) {
  if (auto text = special(value)) return *text;
  double magnitude = std::fabs(value);
  // Zero is excluded, so 0 prints as "0.0" rather than in exponent form.
  if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    // "1.5e-07" becomes "1.5e-7", "1e+16" becomes "1e16".
    std::string text = chars(value, std::chars_format::scientific);
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = exponent.front() == '-';
    exponent.erase(0, 1);
    // Leading zeros are stripped, but one digit is always kept: "07" becomes "7", and "16" stays
    // "16".
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  std::string text = chars(value, std::chars_format::fixed);
  // Shortest fixed text for 56 is "56", so ".0" is appended; "0.34" already has its point.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string debug_optional(const std::optional<double>& value) {
  return value ? "Some(" + debug_number(*value) + ")" : "None";
}

std::string debug_mode(LayoutMode mode) {
  return mode == LayoutMode::Workspace ? "Workspace" : "HostFullscreen";
}


}  // namespace korvi::layout_text
