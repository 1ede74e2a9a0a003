// The native layout's managed state. Its fields grow with the panes.
#pragma once

#include <mutex>
#include <string_view>

#include "native_layout/layout_metrics.h"

namespace korvi {

enum class LayoutMode { Workspace, HostFullscreen };

struct NativeWebviewLayoutManager {
  static constexpr std::string_view kTypePath = "korvi::native_layout::NativeWebviewLayoutManager";
  std::mutex mutex;
  LayoutMode mode = LayoutMode::Workspace;
  LayoutMetrics metrics;
};

}  // namespace korvi
