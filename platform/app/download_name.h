// File names for downloads: the engine suggests one, the backend makes it fit the download
// directory and numbers it while that name is taken. Pure text work, the same for every
// backend.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvi::platform {

// The name a download gets when the one it comes with names no file: empty, "." or "..".
inline constexpr std::string_view kDefaultFileName = "download";

// The name ("report.txt") as its stem ("report") and extension (".txt"); a leading dot
// (".profile") starts no extension.
struct SplitName {
  std::string_view stem;
  std::string_view extension;
};
[[nodiscard]] SplitName split_extension(std::string_view name);

// `name` cut to at most `max_bytes` bytes, as browsers shorten a name the file system would
// refuse: the extension is kept and the stem is cut, never inside a UTF-8 character, and
// without the dots and spaces the cut leaves at its end. An extension that would leave the
// stem less than half of `max_bytes` is taken as part of the name, which is then cut at its
// end. A name that fits is returned as it is. A name that comes out empty, "." or ".." is
// `kDefaultFileName`, whatever the limit.
[[nodiscard]] std::string fit_file_name(std::string_view name, std::size_t max_bytes);

// "name (number).ext": the name a taken `name` is tried under next.
[[nodiscard]] std::string numbered_file_name(std::string_view name, int number);

}  // namespace korvi::platform
