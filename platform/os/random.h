// The operating system's random source.
#pragma once

#include <span>

#include "platform/core/result.h"

namespace korvi::platform::os {

// Fills the whole buffer with bytes of the system's cryptographically secure generator, or
// fails with the generator's error text.
[[nodiscard]] Status fill_random(std::span<unsigned char> buffer);

}  // namespace korvi::platform::os
