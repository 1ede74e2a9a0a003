// Text made from bytes the system hands over (pipes, the environment, paths): lossy UTF-8
// decoding, character boundaries and white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvi::platform::os {

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The first character boundary at or after byte offset `at` of valid UTF-8 text; the text's
// length when there is none.
[[nodiscard]] std::size_t char_boundary_at_or_after(std::string_view text, std::size_t at);

// Valid UTF-8 text without Unicode white space (White_Space property) at either end.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);

}  // namespace korvi::platform::os
