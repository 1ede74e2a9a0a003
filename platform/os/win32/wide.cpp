/*
 * Converts between UTF-8 and UTF-16 by hand and turns system error codes into UTF-8 text. to_wide
 * checks the whole input with is_valid_utf8 first, then decodes on the assumption that it is well
 * formed. to_utf8 and to_utf8_lossy share convert and differ only in what they do with an unpaired
 * surrogate: fail, or write U+FFFD. error_text goes through the lossy path, so a system message
 * always yields some text.
 */
#include "platform/os/win32/wide.h"

#include <cstdint>

#include "platform/os/text.h"

namespace korvi::platform::os::win32 {
namespace {

// The code point decides the byte count. For example, U+00E9 becomes 0xC3 0xA9: 0xC0|(0xE9>>6) and
// 0x80|(0xE9&0x3F).
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_high(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends the UTF-8 form; false at the first unpaired surrogate, unless `lossy`, which
// writes U+FFFD for it instead.
bool convert(std::wstring_view in, std::string& out, bool lossy) {
  // The input length is only a lower bound on the output size, since each UTF-16 unit gives at
  // least one byte.
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const wchar_t c = in[i];
    if (is_high(c) && i + 1 < in.size() && is_low(in[i + 1])) {
      // A high and low pair joins into one code point. For example, D83D DE00 gives 0x10000 +
      // (0x3D<<10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((std::uint32_t(c) - 0xD800) << 10) + (std::uint32_t(in[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high(c) || is_low(c)) {
      if (!lossy) return false;
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, static_cast<std::uint32_t>(c));
    }
  }
  return true;
}

}  // namespace

std::optional<std::wstring> to_wide(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::nullopt;
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length. The earlier validity check guarantees that the
    // continuation bytes exist.
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // Keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
    std::uint32_t cp = length == 1 ? b : b & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    // Code points above U+FFFF are split into a surrogate pair, the reverse of the join in
    // convert.
    if (cp >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += length;
  }
  return out;
}

std::optional<std::string> to_utf8(std::wstring_view utf16) {
  std::string out;
  if (!convert(utf16, out, false)) return std::nullopt;
  return out;
}

std::string to_utf8_lossy(std::wstring_view utf16) {
  std::string out;
  convert(utf16, out, true);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, which is released with LocalFree. Language 0 lets the system
  // choose the message language.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring message = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end with CR LF and sometimes a space; these are trimmed.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) return "error " + std::to_string(code);
  return to_utf8_lossy(message);
}

std::string last_error_text(std::string_view what) {
  const DWORD code = ::GetLastError();
  return std::string(what) + ": " + error_text(code);
}

}  // namespace korvi::platform::os::win32
