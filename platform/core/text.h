// Small text helpers on UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace korvi {

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` without Unicode white space (White_Space property) at either end.
std::string_view trim_unicode_space(std::string_view text);

// `bytes` with every ill-formed part replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace korvi
