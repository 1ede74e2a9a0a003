// The host page's layout report and how it is read from a command's JSON argument.
#pragma once

#include <optional>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace korvi {

struct LayoutMetrics {
  std::optional<double> top_height;
  std::optional<double> left_width;
  std::optional<double> pane_width;
  std::optional<double> pane_ratio = 0.34;
  double bottom_height = 0;
  double min_width = 280;
  std::optional<double> scale_factor;
};

// An object by key, or an array in field order; missing keys keep their defaults. The
// error is the reader's reason, which the dispatcher wraps into the argument error.
[[nodiscard]] Result<LayoutMetrics> read_layout_metrics(const platform::Json& value);

}  // namespace korvi
