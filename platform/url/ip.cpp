#include <cstdint>
#include <string>
#include <vector>

#include "platform/url/internal.h"

namespace korvi::platform::url::detail {

namespace {

// Larger than any value the IPv4 parser accepts, so that a long run of digits saturates
// instead of wrapping around into an acceptable number.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

int digit_value(char c, int radix) {
  int value = -1;
  if (is_ascii_digit(c)) value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < radix ? value : -1;
}

// https://url.spec.whatwg.org/#ipv4-number-parser
Result<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // 1. An empty part is no number.
  if (input.empty()) return fail("empty IPv4 part");
  // 2-4. A "0x" prefix means hexadecimal, a leading zero octal, anything else decimal.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // 5. A bare prefix is zero.
  if (input.empty()) return 0;
  // 6-7. Every remaining character must be a digit of the radix.
  std::uint64_t value = 0;
  for (char c : input) {
    const int digit = digit_value(c, radix);
    if (digit < 0) return fail("invalid IPv4 digit");
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

}  // namespace

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  // 1-2. Split on dots and drop one empty trailing part, unless it is the only one.
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  // 3. Look at the last part only.
  const std::size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // 4. All decimal digits is a number.
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  // 5. So is anything the IPv4 number parser takes, such as "0x1f".
  return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
Result<std::uint32_t> parse_ipv4(std::string_view input) {
  // 1-2. Split on dots; one empty trailing part is allowed and dropped.
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // 3. At most four parts.
  if (parts.size() > 4) return fail("IPv4 address with more than four parts");
  // 4-5. Every part must be a number.
  std::vector<std::uint64_t> numbers;
  numbers.reserve(parts.size());
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  // 6-7. Every part but the last is one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  }
  // 8. The last part fills the remaining bytes and must fit them.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  // 9-12. Put the leading parts into the high bytes and add the last one.
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  // 1-4. Start with all zero pieces and no compression.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto at_end = [&](std::size_t i) { return i >= input.size(); };
  // 5. A leading "::" compresses from the start; a lone leading ":" is an error.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("IPv6 address begins with a single colon");
    p += 2;
    ++piece;
    compress = piece;
  }
  // 6. Read pieces until the end.
  while (!at_end(p)) {
    // 6.1. Nine pieces are too many.
    if (piece == 8) return fail("IPv6 address with too many pieces");
    // 6.2. A second "::" is an error; the first marks where the zeros go.
    if (at(p) == ':') {
      if (compress) return fail("IPv6 address compressed twice");
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    // 6.3-6.4. Up to four hexadecimal digits.
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end(p) && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(digit_value(at(p), 16));
      ++p;
      ++length;
    }
    // 6.5. A dot means the last two pieces are written as an IPv4 address.
    if (at(p) == '.') {
      if (length == 0) return fail("IPv6 address with an empty IPv4 part");
      p -= length;
      if (piece > 6) return fail("IPv6 address with no room for its IPv4 part");
      int numbers_seen = 0;
      while (!at_end(p)) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail("invalid IPv4 part of an IPv6 address");
        }
        if (at_end(p) || !is_ascii_digit(at(p))) return fail("invalid IPv4 part of an IPv6 address");
        while (!at_end(p) && is_ascii_digit(at(p))) {
          const auto number = static_cast<std::uint32_t>(at(p) - '0');
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return fail("IPv4 part of an IPv6 address with a leading zero");
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return fail("IPv4 part of an IPv6 address out of range");
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail("IPv4 part of an IPv6 address too short");
      break;
    }
    // 6.6-6.7. A piece ends at a colon, which must not end the address, or at the end.
    if (at(p) == ':' && !at_end(p)) {
      ++p;
      if (at_end(p)) return fail("IPv6 address ends with a colon");
    } else if (!at_end(p)) {
      return fail("invalid character in IPv6 address");
    }
    // 6.8. Store the piece.
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // 7. Move the pieces after the compression to the end; the gap stays zero.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // 8. Without compression all eight pieces must be there.
    return fail("IPv6 address too short");
  }
  return address;
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // 1-2. Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  // 3-4. Write the pieces in lower-case hexadecimal, "::" in place of the run.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress && *compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    const std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace korvi::platform::url::detail
