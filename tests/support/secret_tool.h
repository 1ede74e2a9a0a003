// The Secret Service as another program sees it: secret-tool storing, reading and listing
// the items of the shell's credential entry.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace korvi::testing {

inline constexpr const char* kEntryAttributes = "service korvi-desktop username desktop-credential";

// Stores the bytes as they are (not necessarily UTF-8) under the entry's attributes.
inline bool secret_tool_store(std::string_view bytes) {
  const std::string command = std::string("secret-tool store --label=foreign ") + kEntryAttributes;
  FILE* pipe = ::popen(command.c_str(), "w");
  if (pipe == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), pipe) == bytes.size();
  return ::pclose(pipe) == 0 && written;
}

inline std::optional<std::string> run_and_read(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The secret as secret-tool prints it, none when it finds nothing.
inline std::optional<std::string> secret_tool_lookup() {
  return run_and_read(std::string("secret-tool lookup ") + kEntryAttributes + " 2>/dev/null");
}

// How many items carry the entry's attributes, in all collections.
inline int secret_tool_item_count() {
  auto listing = run_and_read(std::string("secret-tool search --all ") + kEntryAttributes + " 2>&1");
  if (!listing) return 0;
  int count = 0;
  for (std::size_t at = 0; (at = listing->find("\nlabel = ", at)) != std::string::npos; ++at) ++count;
  if (listing->starts_with("label = ")) ++count;
  return count;
}

}  // namespace korvi::testing
