// Turns the frontend folder into C++ source: every file becomes one Brotli stream under the
// key "/" + its path inside the folder, every script file contributes its hash source to
// the global list, and every HTML page gets the list of the scripts written inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace korvi::tools::embed {

// Every CR LF pair taken as a single LF; a lone CR stays.
[[nodiscard]] std::string crlf_to_lf(std::string_view text);

// "'sha256-" + standard padded Base64 of SHA-256(text with CR LF taken as LF) + "'".
[[nodiscard]] std::string script_hash_source(std::string_view script);

// The contents of the inline <script> elements of an HTML page (those without a src
// attribute), in document order. Empty scripts are left out.
[[nodiscard]] std::vector<std::string> inline_scripts(std::string_view html);

// One complete Brotli stream at the highest quality.
[[nodiscard]] Result<std::vector<std::uint8_t>> brotli_compress(std::string_view bytes);

struct FrontendFile {
  std::string key;    // "/" + path inside the folder, "/" separated
  std::string bytes;  // as on disk
};

// Every regular file under `folder`, sorted by key.
[[nodiscard]] Result<std::vector<FrontendFile>> read_frontend(const std::filesystem::path& folder);

// The C++ source that defines korvi::config::start_page_assets() for these files.
[[nodiscard]] Result<std::string> generate_source(const std::vector<FrontendFile>& files);

}  // namespace korvi::tools::embed
