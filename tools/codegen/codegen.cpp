/*
 * Helpers for the build-time generators: one escapes bytes into a C++ string literal, one reads a
 * whole file, and one writes output only when it differs, through a temporary file renamed over
 * the target.
 */
#include "tools/codegen/codegen.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace korvi::tools {

// Each byte maps on its own, so the literal decodes back to exactly the input: the bytes a, ",
// 0x01, ? give "a\"\001\?".
std::string cpp_string_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // "??" could start a trigraph in older dialects; escaping every '?' costs nothing.
      case '?': out += "\\?"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Three octal digits always end the escape, unlike \x which would swallow a
          // following hex digit.
          char escape[5];
          // Five chars hold the backslash, three octal digits and the NUL; the largest byte, 0xff,
          // is 377 in octal, so three digits always suffice.
          std::snprintf(escape, sizeof escape, "\\%03o", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  // Reads to end of file; only bad() marks a real read error, since reaching the end is not one.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

Status write_if_changed(const std::filesystem::path& path, std::string_view content) {
  // A read failure, such as a missing file, is not an error here; it simply falls through to
  // writing.
  if (auto existing = read_file(path); existing && *existing == content) return {};
  // Writing to a ".tmp" sibling and renaming it over `path` replaces the target in one step
  // instead of leaving it half written.
  std::filesystem::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot create " + temp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) return fail("cannot write " + temp.string());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) return fail("cannot replace " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace korvi::tools
