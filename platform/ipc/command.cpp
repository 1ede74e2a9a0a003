/*
 * Reply keeps its sender and an atomic sent flag in shared state, so moved handles share one
 * answer.
 */
#include "platform/ipc/command.h"

namespace korvi::platform {

Reply::Reply(Sender sender) : state_(std::make_shared<State>()) { state_->sender = std::move(sender); }

Reply::~Reply() {
  if (state_ && !state_->sent.load()) {
    send(fail("command ended without a reply"));
  }
}

void Reply::send(Result<Json> answer) {
  // The atomic exchange lets only the first caller, on any thread, reach the sender.
  if (!state_ || state_->sent.exchange(true)) return;
  if (state_->sender) state_->sender(std::move(answer));
}

bool Reply::sent() const { return !state_ || state_->sent.load(); }

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace korvi::platform
