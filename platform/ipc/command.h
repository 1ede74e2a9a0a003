// A page's command call as the platform hands it to the application's command handler, and
// the reply handle that answers it exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/app/app_handle.h"
#include "platform/app/window.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace korvi::platform {

// The arguments of a call: a JSON value (an object whose members are the arguments), or raw
// bytes when the page passed a buffer.
struct Payload {
  std::variant<Json, std::vector<std::uint8_t>> value = Json::object();

  bool is_raw() const { return std::holds_alternative<std::vector<std::uint8_t>>(value); }
  // Null for a raw payload.
  const Json* json() const { return std::get_if<Json>(&value); }
};

// Answers one call. The first answer counts; later ones are ignored. A reply dropped without
// an answer answers with an error, so no page waits forever.
class Reply {
 public:
  using Sender = std::function<void(Result<Json>)>;

  explicit Reply(Sender sender);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void send(Result<Json> answer);
  void ok(Json value) { send(std::move(value)); }
  void error(std::string message) { send(fail(std::move(message))); }
  bool sent() const;

 private:
  struct State {
    Sender sender;
    std::atomic<bool> sent{false};
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  Payload payload;
  Webview webview;
  Window window;
  AppHandle app;
  Reply reply;
};

// The application's command handler: true when it took the call (it then answers through
// `call.reply`, now or later); false when it does not serve the name, and the platform
// answers with its not-found text.
using CommandHandler = std::function<bool(CommandCall& call)>;

// What the access check is given for one call.
struct AccessRequest {
  std::string command;
  std::string webview_label;
  std::string window_label;
  std::string page_url;
};

// The platform's texts for calls it refuses.
std::string command_not_found_text(std::string_view command);

}  // namespace korvi::platform
