#include <array>
#include <cstdint>

#include "platform/url/internal.h"

namespace korvi::platform::url::detail {

namespace {

constexpr std::uint8_t bit(EncodeSet set) { return static_cast<std::uint8_t>(set); }

// One row per ASCII byte, one bit per set. The sets nest as the standard builds them:
// C0 control within all; query within special-query, path and userinfo; path within
// userinfo; fragment on its own beside them.
constexpr std::array<std::uint8_t, 128> make_table() {
  std::array<std::uint8_t, 128> table{};
  const std::uint8_t all = bit(EncodeSet::C0Control) | bit(EncodeSet::Fragment) |
                           bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) |
                           bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
  const std::uint8_t query_and_up = bit(EncodeSet::Query) | bit(EncodeSet::SpecialQuery) |
                                    bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
  const std::uint8_t path_and_up = bit(EncodeSet::Path) | bit(EncodeSet::Userinfo);
  for (int c = 0; c < 0x20; ++c) table[c] = all;
  table[0x7F] = all;
  for (char c : {' ', '"', '<', '>'}) table[static_cast<unsigned char>(c)] |= bit(EncodeSet::Fragment) | query_and_up;
  table['`'] |= bit(EncodeSet::Fragment) | path_and_up;
  table['#'] |= query_and_up;
  table['\''] |= bit(EncodeSet::SpecialQuery);
  for (char c : {'?', '^', '{', '}'}) table[static_cast<unsigned char>(c)] |= path_and_up;
  for (char c : {'/', ':', ';', '=', '@', '[', '\\', ']', '|'}) {
    table[static_cast<unsigned char>(c)] |= bit(EncodeSet::Userinfo);
  }
  return table;
}

constexpr std::array<std::uint8_t, 128> kTable = make_table();
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many bytes a well-formed sequence starting at `i` takes, or 0 when it is ill-formed.
// On ill-formed input `bad_length` is the maximal subpart the decoder replaces by one U+FFFD.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_length) {
  const auto b = static_cast<unsigned char>(s[i]);
  bad_length = 1;
  if (b < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lower || c > upper) return 0;
    lower = 0x80;
    upper = 0xBF;
    bad_length = k + 1;
  }
  return need + 1;
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  return c >= 0x80 || (kTable[c] & bit(set)) != 0;
}

void append_percent_encoded(std::string& out, char byte, EncodeSet set) {
  const auto c = static_cast<unsigned char>(byte);
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += byte;
  }
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  // Runs of bytes outside the set are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!in_encode_set(static_cast<unsigned char>(bytes[i]), set)) continue;
    out.append(bytes.substr(run, i - run));
    append_percent_encoded(out, bytes[i], set);
    run = i + 1;
  }
  out.append(bytes.substr(run));
}

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // 1. A "%" followed by two hexadecimal digits is the byte they spell; anything else,
    // a lone "%" included, is kept as it is.
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// https://encoding.spec.whatwg.org/#utf-8-decoder
std::optional<std::string> repair_utf8(std::string_view input) {
  bool ascii = true;
  for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::nullopt;
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < input.size()) {
    const std::size_t n = utf8_sequence(input, i, bad);
    if (n == 0) break;
    i += n;
  }
  if (i == input.size()) return std::nullopt;
  std::string out(input.substr(0, i));
  while (i < input.size()) {
    const std::size_t n = utf8_sequence(input, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(input.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace korvi::platform::url::detail
