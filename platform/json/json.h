// The one JSON type of the shell and its command channel, and the one reader of JSON text
// that comes from outside the program: pages, the local server, the unpacker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"

namespace korvi::platform {

// Objects keep their members in the order they were read or built: a page can observe that
// order, and what one page sends another must arrive as it was sent.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects taken from outside. Copying and writing a value
// recurse once per level, so this bounds the stack they need; no real document comes near it.
inline constexpr std::size_t kJsonDepthLimit = 512;

// Reads `text` as exactly one JSON document: JSON white space may stand around it, nothing
// else (no byte-order mark, no NUL byte, nothing after the value). Nesting deeper than the
// limit is refused while reading, before any value is built from it. The error is the reason.
[[nodiscard]] Result<Json> parse_json(std::string_view text);

// Compact JSON text. Invalid UTF-8 in a string is replaced, never an error.
std::string write_json(const Json& value);

}  // namespace korvi::platform
