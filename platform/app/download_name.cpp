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

}  // namespace

SplitName split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return std::string(name);
  const SplitName split = split_extension(name);
  if (split.extension.size() * 2 > max_bytes) return std::string(utf8_prefix(name, max_bytes));
  std::string fitted(utf8_prefix(split.stem, max_bytes - split.extension.size()));
  fitted += split.extension;
  return fitted;
}

std::string numbered_file_name(std::string_view name, int number) {
  const SplitName split = split_extension(name);
  std::string numbered(split.stem);
  numbered += " (" + std::to_string(number) + ")";
  numbered += split.extension;
  return numbered;
}

}  // namespace korvi::platform
