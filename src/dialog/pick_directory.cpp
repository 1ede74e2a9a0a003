#include "dialog/pick_directory.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "switches/switches.h"
#include "platform/os/text.h"
#include "platform/core/stderr.h"

namespace korvi {

namespace {

// A channel with room for one value. It closes when its last sender is gone, so the
// receiver learns that no value will come.
class OneSlot {
 public:
  void put(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_ = std::move(value);
    ready_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // The value, or none when the channel closed without one.
  std::optional<std::optional<std::string>> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value() || closed_; });
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::optional<std::string>> value_;
  bool closed_ = false;
};

// The sending side; dropping the last copy closes the channel.
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneSlot> slot) : guard_(new Guard{std::move(slot)}) {}
  void send(std::optional<std::string> value) const { guard_->slot->put(std::move(value)); }

 private:
  struct Guard {
    std::shared_ptr<OneSlot> slot;
    ~Guard() { slot->close(); }
  };
  std::shared_ptr<Guard> guard_;
};

// The dialog's callback: puts the outcome into the channel. The receiver may be gone; the
// outcome is then simply dropped.
void send_picked_folder(const Sender& sender, std::optional<std::string> outcome) { sender.send(std::move(outcome)); }

}  // namespace

std::optional<std::string> picked_path_text(const PickResult& result) {
  if (std::holds_alternative<NothingPicked>(result)) return std::nullopt;
  if (const auto* error = std::get_if<PickError>(&result)) {
    std::string line = "[desktop] pick-directory failed: " + error->text + "\n";
    write_stderr(line);
    return std::nullopt;
  }
  std::string text = platform::os::utf8_lossy(std::get<std::string>(result));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> pick_directory(const platform::AppHandle& app) {
  if (auto stub = env_text("KORVI_DESKTOP_STUB_PICK_DIR")) {
    auto trimmed = platform::os::trim_whitespace(*stub);
    if (!trimmed.empty()) return picked_path_text(std::string(trimmed));
  }
  auto slot = std::make_shared<OneSlot>();
  {
    Sender sender(slot);
    app.pick_folder([sender](std::optional<std::string> picked) { send_picked_folder(sender, std::move(picked)); });
  }
  auto outcome = slot->take();
  if (!outcome) return picked_path_text(PickError{"对话框未返回结果"});
  if (!*outcome) return picked_path_text(NothingPicked{});
  return picked_path_text(std::move(**outcome));
}

}  // namespace korvi
