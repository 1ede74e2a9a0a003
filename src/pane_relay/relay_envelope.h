// The relay's message record between the host page and a pane, and how it is read from a
// command's JSON argument.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace korvi {

struct RelayEnvelope {
  std::string instance_id;
  std::uint64_t epoch = 0;
  platform::Json message;
};

// An object with "instanceId", "epoch" and "message", or an array of exactly those three.
// The error is the reader's reason, which the dispatcher wraps into the argument error.
[[nodiscard]] Result<RelayEnvelope> read_relay_envelope(const platform::Json& value);

// The envelope as a JSON object with the members in the order instanceId, epoch, message.
platform::Json relay_envelope_json(const RelayEnvelope& envelope);
// That object as compact JSON.
std::string write_relay_envelope(const RelayEnvelope& envelope);

}  // namespace korvi
