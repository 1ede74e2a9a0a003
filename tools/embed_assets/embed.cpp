#include "tools/embed_assets/embed.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <system_error>

#include "platform/assets/assets.h"
#include "tools/codegen/codegen.h"

namespace korvi::tools::embed {

namespace {

bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }
bool is_page(std::string_view key) { return key.ends_with(".html") || key.ends_with(".htm"); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Position of `needle` (lower case) in `text` at or after `from`, ignoring ASCII case.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < needle.size() && match; ++j) {
      match = ascii_lower(text[i + j]) == needle[j];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Within the inside of a start tag ("<script" already consumed), whether an attribute
// named src is present. Quoted values are skipped so that their text is never read as a
// name.
bool has_src_attribute(std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && (is_blank(tag[i]) || tag[i] == '/')) ++i;
    std::size_t name_start = i;
    while (i < tag.size() && !is_blank(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
    std::string name(tag.substr(name_start, i - name_start));
    std::ranges::transform(name, name.begin(), ascii_lower);
    if (name == "src") return true;
    while (i < tag.size() && is_blank(tag[i])) ++i;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && is_blank(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        std::size_t close = tag.find(tag[i], i + 1);
        i = close == std::string_view::npos ? tag.size() : close + 1;
      } else {
        while (i < tag.size() && !is_blank(tag[i])) ++i;
      }
    }
    if (name.empty() && i == name_start) ++i;
  }
  return false;
}

// End of a start tag that begins at `from`, honouring quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    if (quote) {
      if (html[i] == quote) quote = 0;
    } else if (html[i] == '"' || html[i] == '\'') {
      quote = html[i];
    } else if (html[i] == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr);
  // Base64 of 32 bytes is 44 characters; EVP_EncodeBlock adds a terminating NUL.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

std::string hash_list_source(const std::vector<std::string>& sources) {
  std::string out = "{";
  for (const std::string& source : sources) {
    if (out.size() > 1) out += ", ";
    out += "{HashKind::Script, " + cpp_string_literal(source) + "}";
  }
  return out + "}";
}

}  // namespace

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string script_hash_source(std::string_view script) {
  return "'sha256-" + sha256_base64(crlf_to_lf(script)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = find_ci(html, "<script", pos)) != std::string_view::npos) {
    std::size_t after_name = pos + 7;
    // "<scripts>" or "<script-x>" is another element.
    if (after_name < html.size() && !is_blank(html[after_name]) && html[after_name] != '>' &&
        html[after_name] != '/') {
      pos = after_name;
      continue;
    }
    std::size_t end = tag_end(html, after_name);
    if (end == std::string_view::npos) break;
    std::size_t close = find_ci(html, "</script", end + 1);
    std::size_t content_end = close == std::string_view::npos ? html.size() : close;
    if (!has_src_attribute(html.substr(after_name, end - after_name))) {
      std::string_view content = html.substr(end + 1, content_end - end - 1);
      if (!content.empty()) scripts.emplace_back(content);
    }
    pos = content_end;
  }
  return scripts;
}

Result<std::vector<std::uint8_t>> brotli_compress(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  if (out.empty()) return fail("input too large to compress");
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, out.data())) {
    return fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

Result<std::vector<FrontendFile>> read_frontend(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return fail("frontend folder " + folder.string() + " is not a directory");
  }
  std::vector<FrontendFile> files;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return fail(bytes.error());
    std::string key = "/" + it->path().lexically_relative(folder).generic_string();
    files.push_back({std::move(key), std::move(*bytes)});
  }
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  std::ranges::sort(files, {}, &FrontendFile::key);
  return files;
}

Result<std::string> generate_source(const std::vector<FrontendFile>& files) {
  std::string data;
  std::string assets = "{";
  std::vector<std::string> global_hashes;
  std::string pages = "{";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FrontendFile& file = files[i];
    auto stream = brotli_compress(file.bytes);
    if (!stream) return fail(file.key + ": " + stream.error());
    // Never embed what the shell could not read back.
    auto round_trip = platform::assets::brotli_decompress(*stream);
    if (!round_trip || *round_trip != file.bytes) {
      return fail(file.key + ": the compressed stream does not decompress to the file");
    }

    std::string name = "kAsset" + std::to_string(i);
    data += "// " + file.key + ": " + std::to_string(file.bytes.size()) + " bytes, " +
            std::to_string(stream->size()) + " compressed\n";
    data += "constexpr std::uint8_t " + name + "[] = {";
    for (std::size_t b = 0; b < stream->size(); ++b) {
      data += (b % 16 == 0 ? "\n    " : " ") + std::to_string((*stream)[b]) + ",";
    }
    data += "\n};\n\n";
    assets += "\n      {" + cpp_string_literal(file.key) + ", " + name + "},";

    if (is_script(file.key)) global_hashes.push_back(script_hash_source(file.bytes));
    if (is_page(file.key)) {
      std::vector<std::string> own;
      for (const std::string& script : inline_scripts(file.bytes)) {
        own.push_back(script_hash_source(script));
      }
      pages += "\n      {" + cpp_string_literal(file.key) + ", " + hash_list_source(own) + "},";
    }
  }
  assets += "\n  }";
  pages += "\n  }";

  return "// Generated from the frontend folder by korvi_embed_assets while building. Do not edit.\n"
         "#include <cstdint>\n\n"
         "#include \"config/start_page.h\"\n\n"
         "namespace {\n\n" +
         data +
         "}  // namespace\n\n"
         "namespace korvi::config {\n\n"
         "platform::assets::StartPageAssets start_page_assets() {\n"
         "  using platform::assets::HashKind;\n"
         "  return platform::assets::StartPageAssets(\n  " +
         assets + ",\n  " + hash_list_source(global_hashes) + ",\n  " + pages +
         ");\n"
         "}\n\n"
         "}  // namespace korvi::config\n";
}

}  // namespace korvi::tools::embed
