/*
 * Converts relay envelopes between JSON and the RelayEnvelope record. read_relay_envelope accepts
 * either an object keyed instanceId, epoch and message or an array of exactly three elements, and
 * both shapes go through read_fields, which converts the id and the epoch and keeps the message as
 * it is. relay_envelope_json builds the object form, and write_relay_envelope serializes that
 * object.
 */
#include "pane_relay/relay_envelope.h"

#include "platform/ipc/args.h"

namespace korvi {

namespace {

using platform::Json;
using platform::ipc::describe_json;

Result<RelayEnvelope> read_fields(const Json& instance_id, const Json& epoch,
                                  const Json& message) {
  auto id = platform::ipc::to_string_value(instance_id);
  if (!id) return fail(id.error());
  auto number = platform::ipc::to_u64_value(epoch);
  if (!number) return fail(number.error());
  return RelayEnvelope{*id, *number, message};
}

}  // namespace

Result<RelayEnvelope> read_relay_envelope(const platform::Json& value) {
  if (value.is_object()) {
    for (const char* key : {"instanceId", "epoch", "message"}) {
      if (!value.contains(key)) return fail(std::string("missing field `") + key + "`");
    }
    return read_fields(value["instanceId"], value["epoch"], value["message"]);
  }
  if (value.is_array()) {
    if (value.size() < 3) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct RelayEnvelope with 3 elements");
    }
    if (value.size() > 3) return fail("fewer elements in array");
    return read_fields(value[0], value[1], value[2]);
  }
  return fail("invalid type: " + describe_json(value) + ", expected struct RelayEnvelope");
}

platform::Json relay_envelope_json(const RelayEnvelope& envelope) {
  platform::Json out = platform::Json::object();
  out["instanceId"] = envelope.instance_id;
  out["epoch"] = envelope.epoch;
  out["message"] = envelope.message;
  return out;
}

std::string write_relay_envelope(const RelayEnvelope& envelope) {
  return platform::write_json(relay_envelope_json(envelope));
}

}  // namespace korvi
