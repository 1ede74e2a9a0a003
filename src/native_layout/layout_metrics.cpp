/*
 * Reads LayoutMetrics from JSON, either as an object by key or as an array by position. The index
 * into kKeys is the case number in read_field, so both forms fill the same fields. Fields that are
 * not given keep LayoutMetrics' defaults, and keys that are not in kKeys are ignored.
 */
#include "native_layout/layout_metrics.h"

#include <array>

#include "platform/ipc/args.h"

namespace korvi {

namespace {

using platform::ipc::describe_json;

// Each field: its key, and where it goes. Optional fields take null as absent.
Status read_field(LayoutMetrics& metrics, std::size_t index, const platform::Json& value) {
  // For optional fields, null clears the value; the two required fields have no null case and pass
  // the value straight to to_number_value.
  auto optional_number = [&](std::optional<double>& field) -> Status {
    if (value.is_null()) {
      field.reset();
      return {};
    }
    auto number = platform::ipc::to_number_value(value);
    if (!number) return fail(number.error());
    field = *number;
    return {};
  };
  auto number = [&](double& field) -> Status {
    auto read = platform::ipc::to_number_value(value);
    if (!read) return fail(read.error());
    field = *read;
    return {};
  };
  switch (index) {
    case 0: return optional_number(metrics.top_height);
    case 1: return optional_number(metrics.left_width);
    case 2: return optional_number(metrics.pane_width);
    case 3: return optional_number(metrics.pane_ratio);
    case 4: return number(metrics.bottom_height);
    case 5: return number(metrics.min_width);
    // Index 6 lands here; the callers pass indexes only up to 6.
    default: return optional_number(metrics.scale_factor);
  }
}

// This order must match read_field's cases: moving a key would send its value to another field.
constexpr std::array<const char*, 7> kKeys = {"topHeight",    "leftWidth", "paneWidth",  "paneRatio",
                                              "bottomHeight", "minWidth",  "scaleFactor"};

}  // namespace

Result<LayoutMetrics> read_layout_metrics(const platform::Json& value) {
  LayoutMetrics metrics;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(kKeys[i]);
      // A missing key leaves its field at the default.
      if (it == value.end()) continue;
      KORVI_TRY(read_field(metrics, i, *it));
    }
    return metrics;
  }
  if (value.is_array()) {
    // More than seven elements are refused; a shorter array leaves the remaining fields at their
    // defaults, so [56] sets only topHeight.
    if (value.size() > kKeys.size()) return fail("fewer elements in array");
    for (std::size_t i = 0; i < value.size(); ++i) KORVI_TRY(read_field(metrics, i, value[i]));
    return metrics;
  }
  // Any JSON other than an object or an array is refused here, with its description in the error
  // text.
  return fail("invalid type: " + describe_json(value) + ", expected struct LayoutMetrics");
}

}  // namespace korvi
