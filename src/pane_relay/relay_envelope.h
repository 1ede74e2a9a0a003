// The relay's message record between the host page and a pane, and how it is read from a
// command's JSON argument.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"

namespace korvi {

struct RelayEnvelope {
  std::string instance_id;
  std::uint64_t epoch = 0;
  nlohmann::json message;
};

// An object with "instanceId", "epoch" and "message", or an array of exactly those three.
// The error is the reader's reason, which the dispatcher wraps into the argument error.
[[nodiscard]] Result<RelayEnvelope> read_relay_envelope(const nlohmann::json& value);

// The envelope as a JSON object with the members in the order instanceId, epoch, message.
nlohmann::ordered_json relay_envelope_json(const RelayEnvelope& envelope);
// That object as compact JSON.
std::string write_relay_envelope(const RelayEnvelope& envelope);

}  // namespace korvi
