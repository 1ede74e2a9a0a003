// Managed application state, one record per type, looked up by type from any thread. Each
// managed type names itself through a `static constexpr std::string_view kTypePath`, which the
// fatal stops for a missing or doubly managed state quote.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>

#include "platform/core/fatal.h"

namespace korvi::platform {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(state));
    if (!inserted) {
      fatal_stop(std::string("state is already managed: ") + std::string(T::kTypePath));
    }
  }

  // The state of type T. A state that was never managed is a fatal stop.
  template <class T>
  T& get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) {
      fatal_stop(std::string("state not managed for type ") + std::string(T::kTypePath) +
                 ": manage it on the application builder before it is used");
    }
    return *std::any_cast<const std::shared_ptr<T>&>(it->second);
  }

  template <class T>
  bool has() const {
    std::lock_guard lock(mutex_);
    return states_.contains(std::type_index(typeid(T)));
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::any> states_;
};

}  // namespace korvi::platform
