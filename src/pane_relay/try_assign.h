// Inside this module: declares `var` from a Result-returning expression, or returns its error.
#pragma once

#include "platform/core/result.h"

#define KORVI_TRY_ASSIGN(var, expr)                                \
  auto var##_result_ = (expr);                                     \
  if (!var##_result_) return ::korvi::fail(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)
