/*
 * Tests the relay commands that bind a pane instance to a web-view label and epoch, carry messages
 * between that pane and the host web view in each direction, and write the optional debug log.
 * Bindings live in the relay state, keyed by instance id and read under lock_relay_state. Commands
 * are sent either with host_call, from the host web view, or with call_from, naming the caller's
 * window and web view. error_of turns a reply into "ok: <payload>" or its error code. Emitted
 * events are read back from listeners registered with listen.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pane_fixture.h"

namespace korvi {
namespace {

using platform::Json;
using testing::error_of;
using testing::PaneMode;
using testing::PaneShell;

// The object form of pane_relay_bind's arguments. The epoch is unsigned 64-bit.
Json bind_args(const std::string& instance, std::uint64_t epoch, const std::string& label) {
  return Json{{"instanceId", instance}, {"epoch", epoch}, {"label", label}};
}

// Wraps the object form of an envelope under the "envelope" argument. The array form is built
// inline in the tests that use it.
Json envelope(const std::string& instance, std::uint64_t epoch, Json message) {
  return Json{{"envelope", Json{{"instanceId", instance}, {"epoch", epoch}, {"message", std::move(message)}}}};
}

// Copies the binding while the state lock is held, so the lock is released once this returns.
// Returns nullopt when the instance has no binding.
std::optional<RelayBinding> binding_of(PaneShell& panes, const std::string& instance) {
  auto locked = lock_relay_state(panes.relay());
  auto found = locked->bindings.find(instance);
  if (found == locked->bindings.end()) return std::nullopt;
  return found->second;
}

// Bind refuses only a lower epoch than the bound one, and a refused bind changes nothing. Unbind
// removes the binding only when the epoch equals the bound one. A different epoch, or an unknown
// instance, still replies ok and leaves things as they were.
TEST(PaneRelay, EpochsOnlyMoveForwardAndUnbindNeedsTheBoundEpoch) {
  PaneShell panes;
  EXPECT_EQ(error_of(panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a"))), "ok: null");
  // An equal epoch replaces the whole binding, label included.
  EXPECT_EQ(error_of(panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-b"))), "ok: null");
  EXPECT_EQ(binding_of(panes, "i")->label, "pane-b");
  EXPECT_EQ(error_of(panes.host_call("pane_relay_bind", bind_args("i", 4, "pane-c"))), "PANE_RELAY_STALE_EPOCH");
  EXPECT_EQ(binding_of(panes, "i")->label, "pane-b");
  EXPECT_EQ(binding_of(panes, "i")->epoch, 5u);

  EXPECT_EQ(error_of(panes.host_call("pane_relay_unbind", {{"instanceId", "i"}, {"epoch", 4}})), "ok: null");
  // Unbinding with epoch 4 replied ok yet kept the binding at epoch 5.
  EXPECT_TRUE(binding_of(panes, "i"));
  EXPECT_EQ(error_of(panes.host_call("pane_relay_unbind", {{"instanceId", "nobody"}, {"epoch", 5}})), "ok: null");
  EXPECT_EQ(error_of(panes.host_call("pane_relay_unbind", {{"instanceId", "i"}, {"epoch", 5}})), "ok: null");
  EXPECT_FALSE(binding_of(panes, "i"));
  // Once unbound, any epoch binds again; the label is taken as given, pane or not.
  EXPECT_EQ(error_of(panes.host_call("pane_relay_bind", bind_args("i", 1, "anything"))), "ok: null");
  EXPECT_EQ(binding_of(panes, "i")->epoch, 1u);
  // The largest unsigned epoch is stored as is, so no bound epoch can refuse it afterwards.
  EXPECT_EQ(error_of(panes.host_call("pane_relay_bind", bind_args("i", UINT64_MAX, "x"))), "ok: null");
  EXPECT_EQ(binding_of(panes, "i")->epoch, UINT64_MAX);
}

// All three host commands are refused the same way both from a pane web view and from a "main" web
// view in a window labelled "mainx". Neither caller passes the host check.
TEST(PaneRelay, HostCommandsFromAnotherWindowAreRefusedAndChangeNothing) {
  PaneShell panes(PaneMode::Owned);
  ASSERT_TRUE(panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
  testing::ensure_window(panes.shell, "pane-a", "pane-a");
  panes.listen("pane-a", "pane-a", "pane-relay-guest");
  struct Case {
    std::string command;
    Json args;
  };
  for (const auto& c : std::vector<Case>{{"pane_relay_bind", bind_args("i", 9, "pane-x")},
                                         {"pane_relay_unbind", {{"instanceId", "i"}, {"epoch", 5}}},
                                         {"pane_relay_to_guest", envelope("i", 5, 1)}}) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(error_of(panes.call_from("pane-a", "pane-a", c.command, c.args)), "PANE_RELAY_NOT_HOST");
    EXPECT_EQ(error_of(panes.call_from("mainx", "main", c.command, c.args)), "PANE_RELAY_NOT_HOST");
  }
  // The refused bind with epoch 9 and the refused unbind left the binding as it was bound, and the
  // refused to_guest sent nothing.
  EXPECT_EQ(binding_of(panes, "i")->epoch, 5u);
  EXPECT_EQ(binding_of(panes, "i")->label, "pane-a");
  EXPECT_TRUE(panes.payloads("pane-a", "pane-a", "pane-relay-guest").empty());
}

// In Native mode the pane's web view lives in window "main", and in Owned mode in its own window
// "pane-a". Either way its message reaches the host label that the mode gives.
TEST(PaneRelay, PaneMessageReachesTheHostWebViewOfEitherMode) {
  for (auto mode : {PaneMode::Native, PaneMode::Owned}) {
    PaneShell panes(mode);
    const std::string pane_window = mode == PaneMode::Native ? "main" : "pane-a";
    SCOPED_TRACE(panes.host_label());
    ASSERT_TRUE(panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
    panes.listen("main", panes.host_label(), "pane-relay-host");

    EXPECT_EQ(error_of(panes.call_from(pane_window, "pane-a", "pane_relay_to_host",
                                       envelope("i", 5, Json{{"b", 1}, {"a", {true, nullptr}}}))),
              "ok: null");
    // Epoch 0 passes whatever is bound and reaches the host as 0; a null message stays null.
    EXPECT_EQ(error_of(panes.call_from(pane_window, "pane-a", "pane_relay_to_host", envelope("i", 0, nullptr))),
              "ok: null");
    // The relay sends the envelope on with its instance id, epoch and message. The message keeps
    // its key order ("b" before "a").
    EXPECT_EQ(panes.payloads("main", panes.host_label(), "pane-relay-host"),
              (std::vector<std::string>{R"({"instanceId":"i","epoch":5,"message":{"b":1,"a":[true,null]}})",
                                        R"({"instanceId":"i","epoch":0,"message":null})"}));
  }
}

// Each case is refused with the code shown and emits nothing. An epoch above the bound one (6) is
// refused just as a lower one (4) is, because the epoch has to match exactly.
TEST(PaneRelay, PaneMessagesAreRefusedUnlessBoundLabelAndEpochMatch) {
  PaneShell panes;
  ASSERT_TRUE(panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
  panes.listen("main", "main-host", "pane-relay-host");
  struct Case {
    std::string caller;
    std::string instance;
    std::uint64_t epoch;
    std::string reply;
  };
  for (const auto& c : std::vector<Case>{
           {"pane-a", "other", 5, "PANE_RELAY_UNBOUND"},
           // The label is tested before the epoch: a wrong web view with a wrong epoch.
           {"pane-b", "i", 5, "PANE_RELAY_LABEL_MISMATCH"},
           {"pane-b", "i", 4, "PANE_RELAY_LABEL_MISMATCH"},
           {"pane-a", "i", 4, "PANE_RELAY_STALE_EPOCH"},
           {"pane-a", "i", 6, "PANE_RELAY_STALE_EPOCH"},
       }) {
    SCOPED_TRACE(c.caller + " " + c.instance + " " + std::to_string(c.epoch));
    EXPECT_EQ(error_of(panes.call_from("main", c.caller, "pane_relay_to_host", envelope(c.instance, c.epoch, 1))),
              c.reply);
  }
  EXPECT_TRUE(panes.payloads("main", "main-host", "pane-relay-host").empty());
}

// Toward the guest only an epoch equal to the bound one passes, so 0, 6 and an unknown instance
// are all refused. The message goes only to the bound label's web view, so pane-b, bound under
// "j", gets nothing.
TEST(PaneRelay, HostMessageReachesTheBoundPaneOnlyWithExactlyTheBoundEpoch) {
  PaneShell panes;
  ASSERT_TRUE(panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
  ASSERT_TRUE(panes.host_call("pane_relay_bind", bind_args("j", 1, "pane-b")));
  testing::ensure_window(panes.shell, "main", "pane-a");
  testing::ensure_window(panes.shell, "main", "pane-b");
  panes.listen("main", "pane-a", "pane-relay-guest");
  panes.listen("main", "pane-b", "pane-relay-guest");

  EXPECT_EQ(error_of(panes.host_call("pane_relay_to_guest", envelope("nobody", 5, 1))), "PANE_RELAY_UNBOUND");
  // Epoch 0 has no special meaning in this direction.
  EXPECT_EQ(error_of(panes.host_call("pane_relay_to_guest", envelope("i", 0, 1))), "PANE_RELAY_STALE_EPOCH");
  EXPECT_EQ(error_of(panes.host_call("pane_relay_to_guest", envelope("i", 6, 1))), "PANE_RELAY_STALE_EPOCH");
  EXPECT_EQ(error_of(panes.host_call("pane_relay_to_guest", envelope("i", 5, "hello"))), "ok: null");

  EXPECT_EQ(panes.payloads("main", "pane-a", "pane-relay-guest"),
            std::vector<std::string>{R"({"instanceId":"i","epoch":5,"message":"hello"})"});
  EXPECT_TRUE(panes.payloads("main", "pane-b", "pane-relay-guest").empty());
}

// The envelope is parsed before the host, binding, label or epoch checks. A malformed one fails
// with an argument error even from a caller that would otherwise be refused.
TEST(PaneRelay, EnvelopeFormsAreReadBeforeAnyCheck) {
  PaneShell panes;
  ASSERT_TRUE(panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
  panes.listen("main", "main-host", "pane-relay-host");
  // The array form in the order instanceId, epoch, message.
  EXPECT_EQ(error_of(panes.call_from("main", "pane-a", "pane_relay_to_host",
                                     Json{{"envelope", Json::array({"i", 5, {{"k", "v"}}})}})),
            "ok: null");
  // The array form is relayed in exactly the same object shape as the object form.
  EXPECT_EQ(panes.payloads("main", "main-host", "pane-relay-host"),
            std::vector<std::string>{R"({"instanceId":"i","epoch":5,"message":{"k":"v"}})"});

  // Refused as argument errors, even from a caller that the host check would refuse.
  for (const auto& bad : std::vector<Json>{
           Json::array({"i", 5}),
           Json::array({"i", 5, 1, 2}),
           Json{{"instanceId", "i"}, {"epoch", 5}},
           Json{{"instanceId", "i"}, {"epoch", 5.5}, {"message", 1}},
           Json{{"instanceId", "i"}, {"epoch", -1}, {"message", 1}},
           Json{{"instanceId", 7}, {"epoch", 5}, {"message", 1}},
           Json("i"),
       }) {
    SCOPED_TRACE(bad.dump());
    // to_host's error names the "envelope" argument. to_guest from the non-host pane-x gets the
    // command's parse error, not PANE_RELAY_NOT_HOST.
    auto to_host = panes.call_from("main", "pane-a", "pane_relay_to_host", {{"envelope", bad}});
    ASSERT_FALSE(to_host);
    EXPECT_NE(to_host.error().find("envelope"), std::string::npos) << to_host.error();
    auto to_guest = panes.call_from("pane-x", "pane-x", "pane_relay_to_guest", {{"envelope", bad}});
    ASSERT_FALSE(to_guest);
    EXPECT_NE(to_guest.error().find("pane_relay_to_guest"), std::string::npos) << to_guest.error();
  }
  // Only the one well-formed message was ever emitted.
  EXPECT_EQ(panes.payloads("main", "main-host", "pane-relay-host").size(), 1u);
}

TEST(PaneRelay, MissingArgumentLeavesTheBindingAlone) {
  PaneShell panes;
  ASSERT_TRUE(panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
  // A missing epoch is an argument error naming both the argument and the command, and the unbind
  // does nothing.
  auto reply = panes.host_call("pane_relay_unbind", {{"instanceId", "i"}});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("epoch"), std::string::npos);
  EXPECT_NE(reply.error().find("pane_relay_unbind"), std::string::npos);
  EXPECT_TRUE(binding_of(panes, "i"));
  // A negative, fractional or string epoch fails bind's argument parsing, so the label stays
  // "pane-a".
  for (const auto& epoch : std::vector<Json>{-1, 1.5, "5"}) {
    auto bind = panes.host_call("pane_relay_bind", {{"instanceId", "i"}, {"epoch", epoch}, {"label", "x"}});
    ASSERT_FALSE(bind);
    EXPECT_NE(bind.error().find("epoch"), std::string::npos);
  }
  EXPECT_EQ(binding_of(panes, "i")->label, "pane-a");
}

// The relay debug log, in a temporary directory of this test's own.
struct RelayLog {
  // Each RelayLog has its own shell, whose environment points TMPDIR at dir.
  PaneShell panes;
  std::filesystem::path dir;

  // The directory name carries the process id and the test's name so that runs do not share a log.
  // Any leftover from an earlier run is removed first.
  RelayLog() {
    dir = std::filesystem::temp_directory_path() /
          ("korvi-relay-log-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The relay writes korvi-pane-relay.log inside the directory that this environment's TMPDIR
    // names.
    panes.env.set("TMPDIR", dir.string());
  }
  // Removes the directory and the log, including any symlink or directory a test put there.
  ~RelayLog() { std::filesystem::remove_all(dir); }

  // Reads the log line by line. A log that was never created gives no lines.
  std::vector<std::string> lines() const {
    std::ifstream in(dir / "korvi-pane-relay.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

// The log lines without their time stamps, checked to have the stamp's shape.
std::vector<std::string> messages(const std::vector<std::string>& lines) {
  // A line is "[t+<n>ms wall=<n>] " followed by the message. The wall number is captured for a
  // range check.
  static const std::regex stamp(R"(^\[t\+\d+ms wall=(\d+)\] (.*)$)");
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, stamp)) << line;
    // A line that does not match was already reported by the EXPECT above and is left out of the
    // result.
    if (match.empty()) continue;
    EXPECT_GT(std::stoll(match[1]), 1700000000);
    out.push_back(match[2]);
  }
  return out;
}

// The switch's surrounding whitespace is ignored. Every to_host first logs the caller and the
// envelope. An accept or a refusal for label or epoch then adds a second line, while an unbound
// instance adds none. to_guest, unbind and argument errors leave nothing in the log.
TEST(RelayDebugLog, RecordsBindsAndEveryPaneMessageWhenOn) {
  RelayLog log;
  log.panes.env.set("KORVI_PANE_RELAY_DEBUG", " true\t");
  ASSERT_TRUE(log.panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
  log.panes.call_from("main", "pane-a", "pane_relay_to_host", envelope("i", 5, Json{{"x", {1, 2}}}));
  log.panes.call_from("main", "pane-b", "pane_relay_to_host", envelope("i", 5, 1));
  log.panes.call_from("main", "pane-a", "pane_relay_to_host", envelope("i", 3, nullptr));
  log.panes.call_from("main", "pane-a", "pane_relay_to_host", envelope("none", 3, 1));
  log.panes.host_call("pane_relay_to_guest", envelope("i", 5, 1));
  log.panes.host_call("pane_relay_unbind", {{"instanceId", "i"}, {"epoch", 5}});
  // An argument error writes nothing.
  log.panes.call_from("main", "pane-a", "pane_relay_to_host", {{"envelope", 1}});

  EXPECT_EQ(messages(log.lines()), (std::vector<std::string>{
                                       "bind caller=main instance=i epoch=5 label=pane-a",
                                       R"(to_host caller=pane-a instance=i epoch=5 message={"x":[1,2]})",
                                       "to_host ACCEPT instance=i epoch=5 emit_to=main-host",
                                       "to_host caller=pane-b instance=i epoch=5 message=1",
                                       "accept_from_guest LABEL_MISMATCH instance=i caller=pane-b bound_label=pane-a",
                                       "to_host caller=pane-a instance=i epoch=3 message=null",
                                       "accept_from_guest STALE_EPOCH instance=i epoch=3 bound_epoch=5",
                                       "to_host caller=pane-a instance=none epoch=3 message=1",
                                   }));
}

// The check is case-sensitive, so "TRUE" leaves the log off. When off, no log file is created at
// all. Each value "1", "on", "yes" or "true" turns it on, and a single bind then writes one line.
TEST(RelayDebugLog, StaysOffUnlessTheSwitchReadsExactlyOn) {
  for (const char* value : {"TRUE", "2", "", "yes please"}) {
    SCOPED_TRACE(value);
    RelayLog log;
    log.panes.env.set("KORVI_PANE_RELAY_DEBUG", value);
    ASSERT_TRUE(log.panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
    EXPECT_FALSE(std::filesystem::exists(log.dir / "korvi-pane-relay.log"));
  }
  for (const char* value : {"1", "on", "yes", "true"}) {
    SCOPED_TRACE(value);
    RelayLog log;
    log.panes.env.set("KORVI_PANE_RELAY_DEBUG", value);
    ASSERT_TRUE(log.panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// Any failure to write the log is ignored. The bind and both relays give the same replies as
// without a log, refusals included.
TEST(RelayDebugLog, AnUnwritableLogChangesNoReply) {
  RelayLog log;
  log.panes.env.set("KORVI_PANE_RELAY_DEBUG", "1");
  // A directory where the file should be: the open fails whoever runs the test.
  std::filesystem::create_directory(log.dir / "korvi-pane-relay.log");
  EXPECT_EQ(error_of(log.panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a"))), "ok: null");
  EXPECT_EQ(error_of(log.panes.call_from("main", "pane-a", "pane_relay_to_host", envelope("i", 5, 1))), "ok: null");
  EXPECT_EQ(error_of(log.panes.call_from("main", "pane-b", "pane_relay_to_host", envelope("i", 5, 1))),
            "PANE_RELAY_LABEL_MISMATCH");
}

// With a symlink in place of the log, the write does not go through the link, so the file it
// points to keeps its text.
TEST(RelayDebugLog, ASymbolicLinkInPlaceOfTheLogIsNotFollowed) {
  RelayLog log;
  log.panes.env.set("KORVI_PANE_RELAY_DEBUG", "1");
  const auto victim = log.dir / "victim";
  { std::ofstream(victim) << "kept\n"; }
  std::filesystem::create_symlink(victim, log.dir / "korvi-pane-relay.log");
  EXPECT_EQ(error_of(log.panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a"))), "ok: null");
  std::ifstream in(victim);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kept\n");
}

// A log the relay creates gives no permission to group or others.
TEST(RelayDebugLog, NewLogIsPrivateToTheUser) {
  RelayLog log;
  log.panes.env.set("KORVI_PANE_RELAY_DEBUG", "1");
  ASSERT_TRUE(log.panes.host_call("pane_relay_bind", bind_args("i", 5, "pane-a")));
  auto perms = std::filesystem::status(log.dir / "korvi-pane-relay.log").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace korvi
