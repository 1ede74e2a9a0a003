/*
 * Works on raw bytes as UTF-8: sequence_length checks one sequence at a time against the
 * well-formed ranges, and utf8_lossy and is_valid_utf8 walk the input with it, either copying good
 * sequences and replacing bad prefixes or stopping at the first bad one. decode_at turns a
 * sequence already known to be valid into a code point, which trim_whitespace tests against the
 * White_Space set from both ends. char_boundary_at_or_after only skips continuation bytes. The
 * functions keep no state.
 */
#include "platform/os/text.h"

#include <cstdint>

namespace korvi::platform::os {
namespace {

// The UTF-8 form of U+FFFD that the header promises for each invalid subsequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `valid_prefix` set to how many bytes
// form the longest prefix of a well-formed sequence (at least 1), which is replaced as one.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& valid_prefix) {
  const auto b = static_cast<unsigned char>(s[i]);
  valid_prefix = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // The second byte's range is narrowed below for E0, ED, F0 and F4, which rules out overlong
  // forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is invalid; for example, E2 82 at the very end
    // sets valid_prefix to 2 and is replaced as a single unit.
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    // For example, E0 80 fails here because E0 needs A0 to BF next, so only the E0 is replaced and
    // the 80 is looked at on its own.
    if (c < min || c > max) return 0;
    valid_prefix = k + 1;
  }
  return need + 1;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the character that starts at `i` of valid UTF-8 text.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length; a sequence running past the end falls back to its first
  // byte as the value.
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + length > s.size()) {
    length = 1;
    return b;
  }
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For example, C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = length == 1 ? b : b & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a size hint: each invalid byte turns into three output bytes, so the string can still
  // grow.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t n = sequence_length(bytes, i, prefix);
    if (n == 0) {
      out += kReplacement;
      // The whole invalid prefix is skipped at once, so it yields one replacement, not one per
      // byte.
      i += prefix;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t prefix = 0;
    const std::size_t n = sequence_length(bytes, i, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t char_boundary_at_or_after(std::string_view text, std::size_t at) {
  while (at < text.size() && is_continuation(text[at])) ++at;
  // An offset past the end comes back as the text's length.
  return at < text.size() ? at : text.size();
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvi::platform::os
