#include "platform/app/download_name.h"

namespace korvi::platform {
namespace {

// The longest start of `text` of at most `max_bytes` bytes that ends between two characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A continuation byte (10xxxxxx) at the cut belongs to a character that starts before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// `text` without the dots and spaces at its end, where a cut may leave them: before an
// extension they would make "a..gz", and Windows drops them from a name.
std::string_view without_trailing_dots(std::string_view text) {
  const std::size_t last = text.find_last_not_of(". ");
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

// A name that names no file, but a directory or nothing, gives way to the default one.
std::string naming_a_file(std::string name) {
  if (name.empty() || name == "." || name == "..") return std::string(kDefaultFileName);
  return name;
}

}  // namespace

SplitName split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return naming_a_file(std::string(name));
  const SplitName split = split_extension(name);
  if (split.extension.size() * 2 > max_bytes) {
    return naming_a_file(std::string(without_trailing_dots(utf8_prefix(name, max_bytes))));
  }
  std::string fitted(without_trailing_dots(utf8_prefix(split.stem, max_bytes - split.extension.size())));
  fitted += split.extension;
  return naming_a_file(std::move(fitted));
}

std::string numbered_file_name(std::string_view name, int number) {
  const SplitName split = split_extension(name);
  std::string numbered(split.stem);
  numbered += " (" + std::to_string(number) + ")";
  numbered += split.extension;
  return numbered;
}

}  // namespace korvi::platform
