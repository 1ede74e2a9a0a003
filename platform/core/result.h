// Errors are values: every fallible step returns a Result, and no exception crosses a
// module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace korvi {

template <class T>
using Result = std::expected<T, std::string>;

// A fallible step with nothing to give back.
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace korvi

// Propagates the error of a Result-returning expression out of the enclosing function.
#define KORVI_TRY(expr)                                     \
  do {                                                      \
    auto korvi_try_result_ = (expr);                        \
    if (!korvi_try_result_) return ::korvi::fail(std::move(korvi_try_result_).error()); \
  } while (0)
