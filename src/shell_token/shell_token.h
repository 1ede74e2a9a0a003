// The shell token: a per-process secret shared with the local server (through its
// environment) and presented back to it as a bearer token. 64 lower-case hexadecimal
// characters, made once per process. It is never written to a log, standard error or a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvi {

// The token of this process. The first call makes it (from "KORVI_SHELL_TOKEN" when that
// holds a well-formed token, else from the system random source); every later call, from
// any thread, returns the same text. A failing random source is a fatal stop.
[[nodiscard]] std::string_view shell_token();

// A new token, made as the first call of shell_token() makes it.
[[nodiscard]] std::string init_shell_token();

// The token a value of "KORVI_SHELL_TOKEN" stands for: trimmed of white space, exactly 64
// ASCII hexadecimal digits, given back in lower case; none for any other value.
[[nodiscard]] std::optional<std::string> token_from_variable(std::string_view value);

}  // namespace korvi
