// Taking a command's JSON arguments from its payload, by exact key. Every failure is the
// argument error: one text naming the key and the command, then the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/command.h"

namespace korvi::platform::ipc {

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// How a JSON value is described in a conversion failure ("string \"5\"", "null", ...).
std::string describe_json(const Json& value);

enum class Presence { Required, Optional };

// The member `key` of the payload object: null for an absent optional argument (no member,
// or a null member). Raw bytes and missing required members are argument errors.
[[nodiscard]] Result<const Json*> arg_member(const Payload& payload, std::string_view command,
                                             std::string_view key, Presence presence);

[[nodiscard]] Result<std::string> arg_string(const Payload& payload, std::string_view command, std::string_view key);
[[nodiscard]] Result<std::uint64_t> arg_u64(const Payload& payload, std::string_view command, std::string_view key);
[[nodiscard]] Result<double> arg_number(const Payload& payload, std::string_view command, std::string_view key);
[[nodiscard]] Result<bool> arg_bool(const Payload& payload, std::string_view command, std::string_view key);
[[nodiscard]] Result<std::optional<std::string>> arg_opt_string(const Payload& payload, std::string_view command,
                                                                std::string_view key);
[[nodiscard]] Result<std::optional<double>> arg_opt_number(const Payload& payload, std::string_view command,
                                                           std::string_view key);
[[nodiscard]] Result<std::optional<std::uint64_t>> arg_opt_u64(const Payload& payload, std::string_view command,
                                                               std::string_view key);

// Conversions of one JSON value, with the reason text on failure.
[[nodiscard]] Result<std::string> to_string_value(const Json& value);
[[nodiscard]] Result<std::uint64_t> to_u64_value(const Json& value);
[[nodiscard]] Result<double> to_number_value(const Json& value);
[[nodiscard]] Result<bool> to_bool_value(const Json& value);

// Takes argument `key` with `convert` (a Json -> Result<T> conversion whose error is the reason).
template <class Convert>
auto arg_with(const Payload& payload, std::string_view command, std::string_view key, Convert convert)
    -> std::invoke_result_t<Convert, const Json&> {
  auto member = arg_member(payload, command, key, Presence::Required);
  if (!member) return fail(member.error());
  auto value = convert(**member);
  if (!value) return fail(argument_error(command, key, value.error()));
  return value;
}

}  // namespace korvi::platform::ipc
