// Pieces the parser, the host parser and the serialisers share; not part of the contract.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace korvi::platform::url::detail {

// https://url.spec.whatwg.org/#percent-encoded-bytes
// Each set is a bit, so that one table answers for all of them.
enum class EncodeSet : std::uint8_t {
  C0Control = 1 << 0,
  Fragment = 1 << 1,
  Query = 1 << 2,
  SpecialQuery = 1 << 3,
  Path = 1 << 4,
  Userinfo = 1 << 5,
};

// Whether the byte is in the set; every byte above 0x7E is in every set.
[[nodiscard]] bool in_encode_set(unsigned char c, EncodeSet set);

// https://url.spec.whatwg.org/#string-utf-8-percent-encode
// Appends the bytes (UTF-8 already) with every byte of the set written as "%XX".
void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set);
void append_percent_encoded(std::string& out, char byte, EncodeSet set);

// https://url.spec.whatwg.org/#percent-decode
[[nodiscard]] std::string percent_decode(std::string_view input);

// Replaces every ill-formed UTF-8 sequence with U+FFFD; returns none when there is none.
[[nodiscard]] std::optional<std::string> repair_utf8(std::string_view input);

[[nodiscard]] inline bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
[[nodiscard]] inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[nodiscard]] inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `test` holds for any of the pieces of `text` between `separator`s (the empty
// pieces included).
template <class Test>
[[nodiscard]] bool any_piece(std::string_view text, char separator, Test test) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (test(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Whether the label begins with "xn--", the prefix of a Punycode label, in any case.
[[nodiscard]] inline bool has_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
[[nodiscard]] Result<std::uint32_t> parse_ipv4(std::string_view input);
// https://url.spec.whatwg.org/#ends-in-a-number-checker
[[nodiscard]] bool ends_in_a_number(std::string_view input);
// https://url.spec.whatwg.org/#concept-ipv6-parser
[[nodiscard]] Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);

[[nodiscard]] std::string serialize_ipv4(std::uint32_t address);
[[nodiscard]] std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace korvi::platform::url::detail
