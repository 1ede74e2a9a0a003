// Owning pointer for GObjects and other reference-counted GLib values.
#pragma once

#include <glib-object.h>

#include <utility>

namespace korvi::platform::gtk {

// Holds at most one reference: copying adds one, moving hands it over and leaves the source null.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over one reference.
  explicit GObjectPtr(T* object) : object_(object) {}
  // Adds a reference to a borrowed pointer, where the explicit constructor adopts one already
  // owned; null stays null.
  static GObjectPtr ref(T* object) {
    if (object) g_object_ref(object);
    return GObjectPtr(object);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr& operator=(const GObjectPtr& other) {
    // The new object is referenced before the old one is released, through a temporary that is
    // then move-assigned.
    if (this != &other) *this = ref(other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    // The member is cleared before the unref runs, so anything that reaches this holder meanwhile
    // finds it empty.
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// Frees a GError when it goes out of scope.
struct ErrorPtr {
  GError* error = nullptr;
  ~ErrorPtr() {
    if (error) g_error_free(error);
  }
  // Passed to a GLib call that fills the slot on failure; the destructor frees what it put there.
  GError** out() { return &error; }
};

}  // namespace korvi::platform::gtk
