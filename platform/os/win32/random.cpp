#include "platform/os/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <string>

// The second system generator ("RtlGenRandom"), exported by advapi32 under this name.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace korvi::platform::os {
namespace {

// Statuses with both severity bits set are errors; warnings and information count as success.
bool is_error(NTSTATUS status) { return static_cast<std::uint32_t>(status) >= 0xC0000000u; }

std::string hex_status(NTSTATUS status) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  const auto value = static_cast<std::uint32_t>(status);
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

// Both generators take a 32-bit length, so larger buffers go in pieces.
template <class Fill>
bool fill_in_pieces(std::span<unsigned char> buffer, Fill fill) {
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t done = 0; done < buffer.size();) {
    const std::size_t n = std::min(kPiece, buffer.size() - done);
    if (!fill(buffer.data() + done, static_cast<ULONG>(n))) return false;
    done += n;
  }
  return true;
}

}  // namespace

Status fill_random(std::span<unsigned char> buffer) {
  NTSTATUS status = 0;
  const bool filled = fill_in_pieces(buffer, [&status](unsigned char* data, ULONG length) {
    status = ::BCryptGenRandom(nullptr, data, length, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return !is_error(status);
  });
  if (filled) return {};
  if (fill_in_pieces(buffer, [](unsigned char* data, ULONG length) { return SystemFunction036(data, length) != 0; })) {
    return {};
  }
  return fail("BCryptGenRandom: status " + hex_status(status) + "; SystemFunction036 failed");
}

}  // namespace korvi::platform::os
