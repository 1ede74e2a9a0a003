/*
 * Tests command dispatch and argument reading. Every shell command name is served, and near-miss
 * names get a not-found error that quotes the name. The typed ipc argument readers are checked
 * through run_arg_table: on failure they name both the argument and the command in backticks.
 * Several commands are then called end to end through call_command, which pumps the headless
 * backend until the single reply arrives. The relay envelope and layout metrics readers each
 * accept an object or a positional array, and their errors are checked by substring.
 */
#include <gtest/gtest.h>

#include "call_helper.h"
#include "env_guard.h"
#include "native_layout/layout_metrics.h"
#include "pane_relay/relay_envelope.h"
#include "platform/ipc/args.h"

namespace korvi {
namespace {

using platform::Json;
using platform::Payload;
using testing::call_command;
using testing::json_payload;

// Each served command's reply is still drained with get, so every call completes before the next.
TEST(Dispatch, ServesExactlyTheShellCommandNames) {
  testing::ShellFixture shell;
  for (auto name : kShellCommands) {
    // These two are skipped because quit asks the application to exit and pick_directory opens a
    // dialog.
    if (name == "quit" || name == "pick_directory") continue;  // they act beyond the reply
    SCOPED_TRACE(std::string(name));
    auto outcome = call_command(shell, std::string(name), json_payload(Json::object()));
    EXPECT_TRUE(outcome.served);
    (void)outcome.get(shell);
  }
  // Near misses differing by case, surrounding whitespace, a missing or extra character, or a
  // plugin-style prefix must all be refused. The empty name is refused too.
  for (const char* name : {"Quit", "QUIT", " quit", "quit ", "quitx", "retry\n", "pane_layout_is_nativ",
                           "pane_layout_is_native_", "", "platform:event.listen", "plugin:opener.open_url"}) {
    SCOPED_TRACE(name);
    auto outcome = call_command(shell, name, json_payload(Json::object()));
    EXPECT_FALSE(outcome.served);
    auto reply = outcome.get(shell);
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find(name), std::string::npos);
  }
}

struct ArgCase {
  const char* label;
  Json payload;  // the whole payload; the argument under test is "k"
  bool accepted;
};

// Calls read on each case's payload and compares success with accepted. Every failure must mention
// both `k` and `cmd`, so errors always identify the argument and the command.
template <class Read>
void run_arg_table(const std::vector<ArgCase>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = read(Payload{c.payload});
    EXPECT_EQ(static_cast<bool>(result), c.accepted);
    if (!result) {
      EXPECT_NE(result.error().find("`k`"), std::string::npos) << result.error();
      EXPECT_NE(result.error().find("`cmd`"), std::string::npos) << result.error();
    }
  }
}

// An empty string is a valid string. A null value, a key differing only in case, and a payload
// that is not an object are all refused.
TEST(Arguments, StringKind) {
  run_arg_table(
      {
          {"string", {{"k", "x"}}, true},
          {"empty string", {{"k", ""}}, true},
          {"number", {{"k", 5}}, false},
          {"null", {{"k", nullptr}}, false},
          {"missing", Json::object(), false},
          {"payload not an object", Json::array({"x"}), false},
          {"other keys only", {{"K", "x"}}, false},
      },
      [](const Payload& p) { return platform::ipc::arg_string(p, "cmd", "k"); });
}

// Only plain integer literals from 0 to 18446744073709551615 pass. 5.0 and 1e3 are refused
// although they are whole numbers, and 2^64 is one past the maximum.
TEST(Arguments, UnsignedIntegerKindIsStrict) {
  auto parse = [](const char* text) { return Json::parse(std::string("{\"k\":") + text + "}"); };
  run_arg_table(
      {
          {"0", parse("0"), true},
          {"max", parse("18446744073709551615"), true},
          {"-1", parse("-1"), false},
          {"5.5", parse("5.5"), false},
          {"5.0", parse("5.0"), false},
          {"1e3", parse("1e3"), false},
          {"string 5", parse("\"5\""), false},
          {"2^64", parse("18446744073709551616"), false},
          {"null", parse("null"), false},
          {"true", parse("true"), false},
      },
      [](const Payload& p) { return platform::ipc::arg_u64(p, "cmd", "k"); });
  // Reads the maximum back exactly, showing the value is not rounded through a double.
  auto value = platform::ipc::arg_u64(Payload{parse("18446744073709551615")}, "cmd", "k");
  EXPECT_EQ(*value, 18446744073709551615ull);
}

TEST(Arguments, NumberAndBooleanKinds) {
  run_arg_table(
      {
          {"int", {{"k", 5}}, true},
          {"negative", {{"k", -3}}, true},
          {"fraction", {{"k", 0.25}}, true},
          {"string", {{"k", "5"}}, false},
          {"null", {{"k", nullptr}}, false},
          {"bool", {{"k", true}}, false},
      },
      [](const Payload& p) { return platform::ipc::arg_number(p, "cmd", "k"); });
  run_arg_table(
      {
          {"true", {{"k", true}}, true},
          {"false", {{"k", false}}, true},
          {"number", {{"k", 1}}, false},
          {"string", {{"k", "true"}}, false},
          {"null", {{"k", nullptr}}, false},
      },
      [](const Payload& p) { return platform::ipc::arg_bool(p, "cmd", "k"); });
}

// For optional readers, both an explicit null and a missing key give success holding an empty
// optional. A wrong type still fails, and arg_opt_u64 still refuses -1.
TEST(Arguments, OptionalKindsTakeNullAsAbsent) {
  auto absent = platform::ipc::arg_opt_u64(Payload{Json{{"k", nullptr}}}, "cmd", "k");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto missing = platform::ipc::arg_opt_number(Payload{Json::object()}, "cmd", "k");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto given = platform::ipc::arg_opt_string(Payload{Json{{"k", "x"}}}, "cmd", "k");
  ASSERT_TRUE(given);
  EXPECT_EQ(**given, "x");
  run_arg_table(
      {
          {"wrong type", {{"k", 5}}, false},
          {"null", {{"k", nullptr}}, true},
      },
      [](const Payload& p) { return platform::ipc::arg_opt_string(p, "cmd", "k"); });
  run_arg_table({{"negative", {{"k", -1}}, false}},
                [](const Payload& p) { return platform::ipc::arg_opt_u64(p, "cmd", "k"); });
}

// A raw-bytes payload is not JSON, so even an optional argument fails rather than reading as
// absent, and the error says raw bytes.
TEST(Arguments, RawBytesFailEveryJsonArgument) {
  Payload raw;
  raw.value = std::vector<std::uint8_t>{'{', '}'};
  EXPECT_FALSE(platform::ipc::arg_string(raw, "cmd", "k"));
  auto optional = platform::ipc::arg_opt_string(raw, "cmd", "k");
  ASSERT_FALSE(optional);
  EXPECT_NE(optional.error().find("raw bytes"), std::string::npos);
}

// The reply names only the first missing argument. Here that is epoch, since instanceId was given.
TEST(Dispatch, FirstMissingArgumentEndsTheCall) {
  testing::ShellFixture shell;
  auto reply = call_command(shell, "pane_relay_unbind", json_payload({{"instanceId", "a"}})).get(shell);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("`epoch`"), std::string::npos);
  EXPECT_NE(reply.error().find("`pane_relay_unbind`"), std::string::npos);

  // epoch must be an unsigned integer, so a negative, a fraction and a numeric string all end
  // pane_relay_bind with an epoch error.
  for (Json epoch : {Json(-1), Json(1.5), Json("7")}) {
    auto refused = call_command(shell, "pane_relay_bind",
                                json_payload({{"instanceId", "a"}, {"epoch", epoch}, {"label", "pane-a"}}))
                       .get(shell);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("`epoch`"), std::string::npos) << refused.error();
  }

  // visible must be a boolean. The integer 1 is refused even with every other argument valid.
  auto visible = call_command(shell, "pane_webview_window_create",
                              json_payload({{"label", "pane-a"},
                                            {"url", "http://127.0.0.1:1/"},
                                            {"x", 0},
                                            {"y", 0},
                                            {"width", 1},
                                            {"height", 1},
                                            {"visible", 1}}))
                     .get(shell);
  ASSERT_FALSE(visible);
  EXPECT_NE(visible.error().find("`visible`"), std::string::npos);
}

// served is true as soon as the task is started. The argument error for `credential` comes later
// through the reply.
TEST(Dispatch, TaskCommandIsServedAtOnceAndAnswersFromItsTask) {
  testing::ShellFixture shell;
  auto outcome = call_command(shell, "store_credential", json_payload({{"other", 1}}));
  EXPECT_TRUE(outcome.served);
  auto reply = outcome.get(shell);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("`credential`"), std::string::npos);
}

// The variable is changed after the fixture is built, so the switch is read on each call. With the
// variable unset the answer is true; with "off" it is false. A raw-bytes payload is accepted
// because no argument is read. A call from a webview labelled pane-x gets PANE_RELAY_NOT_HOST.
TEST(Dispatch, PaneLayoutIsNativeAnswersTheSwitchToTheHostOnly) {
  EnvGuard env;
  testing::ShellFixture shell;
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", std::nullopt);
  EXPECT_EQ(*call_command(shell, "pane_layout_is_native", json_payload(nullptr)).get(shell), Json(true));
  env.set("KORVI_NATIVE_CHILD_WEBVIEWS", "off");
  Payload raw;
  raw.value = std::vector<std::uint8_t>{1, 2};
  EXPECT_EQ(*call_command(shell, "pane_layout_is_native", std::move(raw)).get(shell), Json(false));
  auto pane = call_command(shell, "pane_layout_is_native", json_payload(nullptr), "pane-x", "pane-x").get(shell);
  ASSERT_FALSE(pane);
  EXPECT_EQ(pane.error(), "PANE_RELAY_NOT_HOST");
}

// The payload is ignored. The reply is null, and the stop with code 0 only shows after one more
// pump, so the exit runs after the reply.
TEST(Dispatch, QuitRepliesNullThenAsksForExitWithCodeZero) {
  testing::ShellFixture shell;
  auto outcome = call_command(shell, "quit", json_payload("anything"));
  auto reply = outcome.get(shell);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Json(nullptr));
  shell.backend().pump();
  EXPECT_EQ(shell.backend().stopped_with, 0);
}

// Accepted: an object with extra keys or a null message, and an array of exactly 3. A 2-element
// array fails with "with 3 elements". Arrays of 4 or 7 fail with "fewer elements in array".
TEST(RelayEnvelope, ReadsObjectOrTripleAndNamesTheRecord) {
  struct Case {
    const char* label;
    Json value;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"object", {{"instanceId", "i"}, {"epoch", 3}, {"message", {{"a", 1}}}, {"extra", 0}}, nullptr},
      {"object with null message", {{"instanceId", "i"}, {"epoch", 0}, {"message", nullptr}}, nullptr},
      {"array of 3", Json::array({"i", 3, "m"}), nullptr},
      {"array of 2", Json::array({"i", 3}), "struct RelayEnvelope with 3 elements"},
      {"array of 7", Json::array({"i", 3, "m", 1, 2, 3, 4}), "fewer elements in array"},
      {"array of 4", Json::array({"i", 3, "m", 1}), "fewer elements in array"},
      {"string", "i", "struct RelayEnvelope"},
      {"null", nullptr, "struct RelayEnvelope"},
      {"missing message", {{"instanceId", "i"}, {"epoch", 3}}, "message"},
      {"negative epoch", {{"instanceId", "i"}, {"epoch", -1}, {"message", 1}}, "u64"},
      {"fractional epoch", Json::array({"i", 1.5, 1}), "u64"},
      {"numeric id", {{"instanceId", 5}, {"epoch", 1}, {"message", 1}}, "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto envelope = read_relay_envelope(c.value);
    if (!c.error) {
      EXPECT_TRUE(envelope) << envelope.error();
      continue;
    }
    ASSERT_FALSE(envelope);
    EXPECT_NE(envelope.error().find(c.error), std::string::npos) << envelope.error();
  }
  // Read from the array form and written back as an object, the message keeps b before a.
  auto envelope = read_relay_envelope(Json::array({"i", 7, {{"b", 1}, {"a", 2}}}));
  // The message passes through as it came, its members in their order.
  EXPECT_EQ(write_relay_envelope(*envelope), R"({"instanceId":"i","epoch":7,"message":{"b":1,"a":2}})");
}

// Defaults are no top_height, pane_ratio 0.34, bottom_height 0 and min_width 280. In the array
// form, index 0 is top_height, 1 left_width, 2 pane_width, 5 min_width and 6 scale_factor. A
// shorter array keeps defaults for the rest.
TEST(LayoutMetrics, ReadsObjectOrArrayWithDefaults) {
  auto defaults = read_layout_metrics(Json::object());
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->top_height);
  EXPECT_EQ(defaults->pane_ratio, 0.34);
  EXPECT_EQ(defaults->bottom_height, 0);
  EXPECT_EQ(defaults->min_width, 280);

  auto null_ratio = read_layout_metrics({{"paneRatio", nullptr}, {"topHeight", 48}});
  ASSERT_TRUE(null_ratio);
  EXPECT_FALSE(null_ratio->pane_ratio);
  EXPECT_EQ(null_ratio->top_height, 48);

  auto full = read_layout_metrics(Json::array({40, nullptr, 300, 0.5, 10, 200, 2}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->top_height, 40);
  EXPECT_FALSE(full->left_width);
  EXPECT_EQ(full->pane_width, 300);
  EXPECT_EQ(full->min_width, 200);
  EXPECT_EQ(full->scale_factor, 2);

  auto short_array = read_layout_metrics(Json::array({12}));
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->top_height, 12);
  EXPECT_EQ(short_array->min_width, 280);

  struct Case {
    const char* label;
    Json value;
    const char* error;
  };
  // Eight elements is one too many. minWidth may not be null, unlike paneRatio, and numeric fields
  // refuse strings.
  const Case refused[] = {
      {"eight elements", Json::array({1, 2, 3, 4, 5, 6, 7, 8}), "fewer elements in array"},
      {"string", "x", "struct LayoutMetrics"},
      {"null minWidth", {{"minWidth", nullptr}}, "a number"},
      {"string topHeight", {{"topHeight", "10"}}, "a number"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto metrics = read_layout_metrics(c.value);
    ASSERT_FALSE(metrics);
    EXPECT_NE(metrics.error().find(c.error), std::string::npos) << metrics.error();
  }
}

}  // namespace
}  // namespace korvi
