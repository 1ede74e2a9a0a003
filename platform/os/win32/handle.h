// An owned Windows handle, closed when it goes away.
#pragma once

#include <windows.h>

#include <memory>

namespace korvi::platform::os::win32 {

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Takes a handle as a function returned it: null and INVALID_HANDLE_VALUE both mean none.
[[nodiscard]] inline OwnedHandle adopt(HANDLE handle) {
  return OwnedHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

}  // namespace korvi::platform::os::win32
