/*
 * Gives the process one shell token. A well-formed value in the environment is taken, put in lower
 * case; otherwise 32 random bytes are written out as two hex digits each. shell_token keeps the
 * first result for the life of the process.
 */
#include "shell_token/shell_token.h"

#include <array>

#include "platform/core/fatal.h"
#include "platform/os/env.h"
#include "platform/os/random.h"
#include "platform/os/text.h"

namespace korvi {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> token_from_variable(std::string_view value) {
  const std::string_view trimmed = platform::os::trim_whitespace(value);
  // Anything but 64 characters after trimming is refused before any digit is read.
  if (trimmed.size() != 2 * kTokenBytes) return std::nullopt;
  std::string token;
  token.reserve(trimmed.size());
  for (const char c : trimmed) {
    const int v = hex_value(c);
    if (v < 0) return std::nullopt;
    // Writing each digit back through the table lower-cases 'A' to 'F', so "AB…" and "ab…" give
    // the same token.
    token.push_back(kHexDigits[v]);
  }
  return token;
}

std::string init_shell_token() {
  if (auto value = platform::os::read_env("KORVI_SHELL_TOKEN")) {
    if (auto token = token_from_variable(*value)) return *std::move(token);
  }
  std::array<unsigned char, kTokenBytes> bytes{};
  // There is no fallback token: without random bytes the process stops.
  if (auto filled = platform::os::fill_random(bytes); !filled) {
    fatal_stop("无法获取系统熵源以生成 shell token: " + filled.error());
  }
  std::string token;
  token.reserve(2 * kTokenBytes);
  for (const unsigned char b : bytes) {
    // High nibble first: the byte 0x3c gives "3c".
    token.push_back(kHexDigits[b >> 4]);
    token.push_back(kHexDigits[b & 0x0F]);
  }
  return token;
}

std::string_view shell_token() {
  // A function-local static is made exactly once; concurrent first callers wait for it.
  static const std::string token = init_shell_token();
  return token;
}

}  // namespace korvi
