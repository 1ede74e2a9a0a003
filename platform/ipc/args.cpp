/*
 * Reads command arguments out of a payload's JSON object and turns every failure into one message
 * that names the key and the command. arg_member finds the member, and a to_*_value conversion
 * checks its JSON type and returns a bare reason on failure. arg_with, for required arguments, or
 * optional_arg then prefixes that reason through argument_error; each typed arg_* function is one
 * of these two paths with one conversion. A missing or null optional argument gives no value,
 * while a required one fails on a missing member, and on null only because no conversion accepts
 * null.
 */
#include "platform/ipc/args.h"

namespace korvi::platform::ipc {

// For command open, key path and reason x this gives: invalid args `path` for command `open`: x.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
}

// Strings keep the quotes that write_json writes, as in string "5". Other scalars appear in
// backticks, and arrays and objects are named only by kind, never by content.
std::string describe_json(const Json& value) {
  auto text = [](const Json& v) { return write_json(v); };
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + text(value) + "`";
    case Json::value_t::string: return "string " + text(value);
    case Json::value_t::number_integer: return "integer `" + text(value) + "`";
    case Json::value_t::number_unsigned: return "integer `" + text(value) + "`";
    case Json::value_t::number_float: return "floating point `" + text(value) + "`";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

namespace {

std::string type_reason(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

}  // namespace

// A payload without JSON fails for any key, even an optional one. JSON that is not an object is
// treated like an object with no members: optional keys give null, and required keys fail with the
// missing-key reason.
Result<const Json*> arg_member(const Payload& payload, std::string_view command, std::string_view key,
                               Presence presence) {
  const Json* json = payload.json();
  if (!json) {
    return fail(argument_error(command, key, "the payload is raw bytes, not a JSON object of arguments"));
  }
  if (json->is_object()) {
    auto it = json->find(key);
    if (it != json->end()) {
      // A null member of a required key is returned as is, so the conversion then reports null as
      // the wrong type.
      if (presence == Presence::Optional && it->is_null()) return nullptr;
      return &*it;
    }
  }
  if (presence == Presence::Optional) return nullptr;
  return fail(argument_error(command, key,
                             "command " + std::string(command) + " missing required key " + std::string(key)));
}

Result<std::string> to_string_value(const Json& value) {
  if (!value.is_string()) return fail(type_reason(value, "a string"));
  return value.get<std::string>();
}

Result<std::uint64_t> to_u64_value(const Json& value) {
  // Only numbers written as integers count: 5.0, 1e3 and out-of-range values arrive as
  // floating point and are refused like negative integers.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    // A negative integer gets a value error rather than a type error: -3 gives invalid value:
    // integer `-3`, expected u64. The argument prefix is added by the caller.
    if (value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return fail("invalid value: integer `" + value.dump() + "`, expected u64");
  }
  return fail(type_reason(value, "u64"));
}

Result<double> to_number_value(const Json& value) {
  // Any JSON number passes, integers included, and is converted to double, so very large 64-bit
  // integers can lose precision.
  if (!value.is_number()) return fail(type_reason(value, "a number"));
  return value.get<double>();
}

Result<bool> to_bool_value(const Json& value) {
  if (!value.is_boolean()) return fail(type_reason(value, "a boolean"));
  return value.get<bool>();
}

namespace {

// Mirrors arg_with but asks for the member as optional, so absence or null becomes an empty
// optional instead of a failure. A present value of the wrong type still fails with the argument
// prefix.
template <class T, class Convert>
Result<std::optional<T>> optional_arg(const Payload& payload, std::string_view command, std::string_view key,
                                      Convert convert) {
  auto member = arg_member(payload, command, key, Presence::Optional);
  // arg_member's error already carries the argument prefix, so it is passed on unchanged.
  if (!member) return fail(member.error());
  if (*member == nullptr) return std::optional<T>();
  auto value = convert(**member);
  if (!value) return fail(argument_error(command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace

Result<std::string> arg_string(const Payload& payload, std::string_view command, std::string_view key) {
  return arg_with(payload, command, key, to_string_value);
}
Result<std::uint64_t> arg_u64(const Payload& payload, std::string_view command, std::string_view key) {
  return arg_with(payload, command, key, to_u64_value);
}
Result<double> arg_number(const Payload& payload, std::string_view command, std::string_view key) {
  return arg_with(payload, command, key, to_number_value);
}
Result<bool> arg_bool(const Payload& payload, std::string_view command, std::string_view key) {
  return arg_with(payload, command, key, to_bool_value);
}
Result<std::optional<std::string>> arg_opt_string(const Payload& payload, std::string_view command,
                                                  std::string_view key) {
  return optional_arg<std::string>(payload, command, key, to_string_value);
}
Result<std::optional<double>> arg_opt_number(const Payload& payload, std::string_view command,
                                             std::string_view key) {
  return optional_arg<double>(payload, command, key, to_number_value);
}
Result<std::optional<std::uint64_t>> arg_opt_u64(const Payload& payload, std::string_view command,
                                                 std::string_view key) {
  return optional_arg<std::uint64_t>(payload, command, key, to_u64_value);
}

}  // namespace korvi::platform::ipc
