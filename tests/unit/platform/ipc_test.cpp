/*
 * Unit tests for the path a page message takes into the application core. parse_page_message
 * checks a message's shape and its per-web-view key, encode_reply turns a result into reply text,
 * and Reply makes sure each call gets one answer. CallRig builds a headless app with one window
 * holding one child web view, plus a command handler and an access check that both record what
 * they see. Its call method runs page_call and then pumps the backend, so the answer is ready when
 * call returns. The tests then check the order of the access check and the handler, event delivery
 * and buffering for pages that are not listening yet, cleanup when a web view closes, and argument
 * checks in the built-in platform commands.
 */
#include <gtest/gtest.h>

#include "platform/ipc/page_api.h"
#include "platform/app/window.h"
#include "platform/testing/headless_backend.h"

namespace korvi::platform {
namespace {

using testing::HeadlessBackend;

TEST(PageMessage, KeyMustMatchTheWebViewsOwn) {
  // A message is accepted only when its key string equals the web view's own key, and its payload
  // object is kept as JSON.
  auto ok = ipc::parse_page_message(R"({"key":"k1","cmd":"quit","payload":{"a":1}})", "k1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "quit");
  EXPECT_EQ((*ok->payload.json())["a"], 1);

  // A different key, a missing key and a non-string key are all refused with text containing
  // "refused", which sets them apart from malformed input.
  for (const char* text : {R"({"key":"k2","cmd":"quit"})", R"({"cmd":"quit"})", R"({"key":1,"cmd":"quit"})"}) {
    SCOPED_TRACE(text);
    auto refused = ipc::parse_page_message(text, "k1");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("refused"), std::string::npos);
  }
  // Malformed input fails without the refusal text: empty text, a non-object, broken JSON, a
  // missing command, and a command that is not a string.
  for (const char* text : {"", "[]", "{", R"({"key":"k1"})", R"({"key":"k1","cmd":5})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ipc::parse_page_message(text, "k1"));
  }
  // Before a web view's first document has committed it has no key: nothing opens it.
  for (const char* text : {R"({"key":"","cmd":"quit"})", R"({"cmd":"quit"})"}) {
    SCOPED_TRACE(text);
    // An empty expected key matches nothing, not even an empty key in the message.
    EXPECT_FALSE(ipc::parse_page_message(text, ""));
  }
}

TEST(PageMessage, RawPayloadArrivesAsBytes) {
  // A valid raw field becomes a byte payload holding the bytes the test lists. Text the raw field
  // cannot be converted from, such as "!!", rejects the whole message rather than dropping the
  // field.
  auto message = ipc::parse_page_message(R"({"key":"k","cmd":"x","raw":"AAEC/w=="})", "k");
  ASSERT_TRUE(message);
  ASSERT_TRUE(message->payload.is_raw());
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(message->payload.value), (std::vector<std::uint8_t>{0, 1, 2, 255}));
  EXPECT_FALSE(ipc::parse_page_message(R"({"key":"k","cmd":"x","raw":"!!"})", "k"));
}

TEST(PageMessage, RepliesEncodeOkOrError) {
  // Success is wrapped as {"ok": value} and failure as {"error": text}, with quotes in the error
  // text escaped as in any JSON string.
  EXPECT_EQ(ipc::encode_reply(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(ipc::encode_reply(fail("bad \"x\"")), R"({"error":"bad \"x\""})");
  // Text that is not UTF-8 is replaced rather than breaking the reply.
  EXPECT_EQ(ipc::encode_reply(Json(std::string("a\xff"))), "{\"ok\":\"a\xEF\xBF\xBD\"}");
}

TEST(Reply, AnswersExactlyOnceAndNeverLeavesACallerWaiting) {
  std::vector<std::string> answers;
  {
    // The callback is the only way an answer leaves a Reply; here it records either the JSON text
    // or the error.
    Reply reply([&](Result<Json> answer) { answers.push_back(answer ? answer->dump() : "error: " + answer.error()); });
    // Only the first answer is delivered. The second ok and the later error are ignored, so the
    // list gains just "1".
    reply.ok(1);
    reply.ok(2);
    reply.error("late");
  }
  {
    // Destroying a Reply that never answered delivers an error, so a caller waiting on it is not
    // left hanging.
    Reply dropped([&](Result<Json> answer) { answers.push_back(answer ? "ok" : "error"); });
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"1", "error"}));
}

// A page call through the application core, as the GTK backend makes it.
struct CallRig {
  // The command handler is registered on this builder before make_headless_app builds the app from
  // it.
  AppBuilder builder;
  std::optional<testing::HeadlessApp> headless;
  std::shared_ptr<WindowBackend> window;
  std::shared_ptr<WebviewBackend> webview;
  // One entry for each command the handler served, written as "name from webview in window".
  std::vector<std::string> handled;
  // One entry for each access check, in order: the command, the web view label, the window label
  // and the page URL.
  std::vector<std::string> access;

  explicit CallRig(std::string webview_label = "main-host") {
    builder.on_command([this](CommandCall& call) {
      // Returning false for any other name leaves the call to the core, which may serve it itself
      // or answer with its not-found error.
      if (call.name != "known") return false;
      handled.push_back(call.name + " from " + call.webview.label() + " in " + call.window.label());
      call.reply.ok("done");
      return true;
    });
    AppContext context;
    // A failed Status ends the call with that text before any handler runs.
    context.check_access = [this](const AccessRequest& request) -> Status {
      access.push_back(request.command + " " + request.webview_label + " " + request.window_label + " " +
                       request.page_url);
      if (request.command == "refused") return fail("command refused names refused");
      return {};
    };
    // The app is built here, after on_command and check_access are set, so both are in place
    // before the window exists.
    headless.emplace(testing::make_headless_app(builder, std::move(context)));
    WindowOptions window_options;
    window_options.label = "main";
    window = *headless->backend->create_window(window_options);
    WebviewOptions webview_options;
    webview_options.label = webview_label;
    // This URL is what the access check later sees as request.page_url.
    webview_options.url = "korvi://localhost/index.html";
    webview = *window->add_child_webview(webview_options, {0, 0}, {1, 1});
  }

  // Sends one message with key "key" and returns its answer. The answer may be queued on the
  // backend, so pump runs pending work before the answer is read. If nothing answered, the result
  // is a "no answer" error.
  Result<Json> call(const std::string& message) {
    std::optional<Result<Json>> answer;
    headless->app.handle().core()->page_call(window, webview, "key", message,
                                             [&](Result<Json> a) { answer = std::move(a); });
    headless->backend->pump();
    return answer.value_or(fail("no answer"));
  }
};

TEST(PageCall, AccessCheckRunsBeforeTheHandler) {
  CallRig rig;
  // The access check runs first and then the handler, and each records once.
  auto served = rig.call(R"({"key":"key","cmd":"known"})");
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, Json("done"));
  EXPECT_EQ(rig.handled, std::vector<std::string>{"known from main-host in main"});
  EXPECT_EQ(rig.access.front(), "known main-host main korvi://localhost/index.html");

  // A refused command carries the check's text back to the caller and never reaches the handler,
  // so handled stays at one entry.
  auto refused = rig.call(R"({"key":"key","cmd":"refused"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "command refused names refused");
  EXPECT_EQ(rig.handled.size(), 1u);

  // An unknown name passes the check but no handler takes it, so the answer is the core's
  // not-found text.
  auto unknown = rig.call(R"({"key":"key","cmd":"nope"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), command_not_found_text("nope"));

  // This plugin command fails here, and the backend opens nothing externally.
  auto plugin = rig.call(R"({"key":"key","cmd":"plugin:opener.open_url","payload":{"url":"https://x"}})");
  ASSERT_FALSE(plugin);
  EXPECT_TRUE(rig.headless->backend->opened_externally.empty());

  auto wrong_key = rig.call(R"({"key":"other","cmd":"known"})");
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(rig.handled.size(), 1u);
  EXPECT_EQ(rig.access.size(), 4u);  // the call with a foreign key never reached the check
}

TEST(PageCall, EventsGoOnlyToListeningWebViewsAndWaitForALateListener) {
  CallRig rig;
  auto app = rig.headless->app.handle();
  // The headless web view records every script it evaluates; that record is how delivered events
  // are observed.
  auto* webview = static_cast<testing::HeadlessWebview*>(rig.webview.get());

  // Emitted before the page listens: kept, then delivered when it listens.
  ASSERT_TRUE(app.emit("startup-error", Json{{"title", "t"}, {"detail", "d"}}));
  EXPECT_TRUE(webview->evaluated.empty());
  // Listening returns an id and flushes the event that was kept earlier. Exactly one script is
  // evaluated, and it holds the event name followed by the payload.
  auto id = rig.call(R"({"key":"key","cmd":"platform:event.listen","payload":{"event":"startup-error"}})");
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(webview->evaluated.size(), 1u);
  EXPECT_NE(webview->evaluated[0].find(R"("startup-error",{"title":"t","detail":"d"})"), std::string::npos);

  // Listening now: delivered at once; another event name is not.
  ASSERT_TRUE(app.emit("startup-error", Json{{"title", "2"}}));
  // emit_to targets the web view by its label. This page listens only for startup-error, so
  // "other" adds nothing and the count is two, not three.
  ASSERT_TRUE(app.emit_to("main-host", "other", 1));
  EXPECT_EQ(webview->evaluated.size(), 2u);

  // A new document has no listeners and none of the old document's kept events.
  rig.headless->app.handle().core()->page_load_started(webview, "korvi://localhost/index.html");
  rig.headless->app.handle().core()->page_load_started(webview, "korvi://localhost/index.html");
  ASSERT_TRUE(app.emit("startup-error", Json{{"title", "3"}}));
  EXPECT_EQ(webview->evaluated.size(), 2u);

  // Unlisten takes the id returned by the listen call, and it succeeds even though that listener
  // belonged to the earlier document.
  ASSERT_TRUE(rig.call(R"({"key":"key","cmd":"platform:event.unlisten","payload":{"event":"startup-error","id":)" +
                       id->dump() + "}}"));
}

// An event kept for the document that a load brings goes to that document only: one at another
// address that commits first has taken the load's place, and the event goes with the load.
TEST(PageCall, AnEventKeptForALoadGoesOnlyToTheDocumentThatLoadBrings) {
  const std::string start_page = "korvi://localhost/index.html";
  struct Case {
    const char* what;
    std::vector<std::string> commits;
    bool delivered;
  };
  // In the first case, start_page commits alone. In the second, a different address commits before
  // start_page does.
  const Case cases[] = {
      {"the load's own document commits", {start_page}, true},
      {"another document commits first", {"http://127.0.0.1:5/", start_page}, false},
  };
  for (const Case& c : cases) {
    CallRig rig;
    auto app = rig.headless->app.handle();
    auto* backend = static_cast<testing::HeadlessWebview*>(rig.webview.get());
    // Before the navigation, the web view reports that it is at some other address.
    backend->current_url = "http://127.0.0.1:4/";
    auto window = app.get_window("main");
    ASSERT_TRUE(window) << c.what;
    auto webviews = window->webviews();
    ASSERT_EQ(webviews.size(), 1u) << c.what;
    // navigate_with_event keeps the event for the document this navigation brings, not for
    // whatever page is showing now.
    ASSERT_TRUE(webviews[0].navigate_with_event(start_page, "startup-error", Json{{"title", "lost"}})) << c.what;
    // Each document listens as soon as it has committed.
    std::vector<std::size_t> delivered;
    for (const std::string& url : c.commits) {
      // Each commit in turn starts a load at that URL and the page then listens. The number of
      // scripts evaluated at that point is what that document received.
      app.core()->page_load_started(backend, url);
      ASSERT_TRUE(rig.call(R"({"key":"key","cmd":"platform:event.listen","payload":{"event":"startup-error"}})"))
          << c.what;
      delivered.push_back(backend->evaluated.size());
      backend->evaluated.clear();
    }
    // The last commit is start_page. It gets the event in the first case. In the second case the
    // earlier foreign commit took the load's place and the event went with it, so start_page gets
    // nothing.
    EXPECT_EQ(delivered.back(), c.delivered ? 1u : 0u) << c.what;
    delivered.pop_back();
    // Every earlier document, including the foreign one, must receive nothing.
    for (const std::size_t other : delivered) EXPECT_EQ(other, 0u) << c.what;
  }
}

TEST(PageCall, AClosedWebViewsRecordsGoWithItAndNeverPassToANewOne) {
  CallRig rig;
  auto app = rig.headless->app.handle();
  auto core = app.core();
  auto* old_webview = static_cast<testing::HeadlessWebview*>(rig.webview.get());
  // Sets up one committed document with a listener for "a", and an event "b" that is kept because
  // nothing listens for it.
  core->page_load_started(old_webview, "korvi://localhost/index.html");
  ASSERT_TRUE(rig.call(R"({"key":"key","cmd":"platform:event.listen","payload":{"event":"a"}})"));
  ASSERT_TRUE(app.emit_to("main-host", "b", "for the old page"));
  EXPECT_EQ(core->tracked_webviews(), 1u);

  // Closing the web view drops its records, so tracked_webviews falls to zero.
  ASSERT_TRUE(rig.webview->close());
  EXPECT_EQ(core->tracked_webviews(), 0u);

  // A new web view of the same label starts with nothing of the old one's, and its own
  // first document keeps what was sent to it before it committed.
  WebviewOptions options;
  options.label = "main-host";
  rig.webview = *rig.window->add_child_webview(options, {0, 0}, {1, 1});
  // The new web view's id differs from the closed one's, and the old kept "b" must not reach it.
  EXPECT_NE(rig.webview->id(), old_webview->id());
  // This "b" is sent before the new web view's first commit, so it is kept for that first
  // document.
  ASSERT_TRUE(app.emit_to("main-host", "b", "for the new page"));
  core->page_load_started(rig.webview.get(), "korvi://localhost/index.html");
  // After the commit nobody listens for "a", so it is not evaluated.
  ASSERT_TRUE(app.emit_to("main-host", "a", "not listened for"));
  auto* webview = static_cast<testing::HeadlessWebview*>(rig.webview.get());
  EXPECT_TRUE(webview->evaluated.empty());
  // Listening for "b" delivers only the new page's kept event: one script, holding the new text.
  ASSERT_TRUE(rig.call(R"({"key":"key","cmd":"platform:event.listen","payload":{"event":"b"}})"));
  ASSERT_EQ(webview->evaluated.size(), 1u);
  EXPECT_NE(webview->evaluated[0].find("for the new page"), std::string::npos);

  // Closing the window closes its web views too.
  ASSERT_TRUE(rig.window->close());
  EXPECT_EQ(core->tracked_webviews(), 0u);
}

TEST(PageCall, EventsKeptForAPageThatDoesNotListenAreBoundedAndADropIsReported) {
  struct Case {
    const char* what;
    std::size_t events;
    std::size_t payload_bytes;
    std::size_t delivered;  // the newest ones
  };
  // The limits are 4096 events and 8 MiB waiting. With 4100 small events, the newest 4096 are
  // kept. With five payloads of 3 MiB, only two are kept: two come to 6 MiB, but three would come
  // to 9 MiB, over the 8 MiB limit.
  const Case cases[] = {
      {"a page starting up loses nothing", 4096, 10, 4096},
      {"beyond the count the oldest go", 4100, 10, 4096},
      {"beyond the bytes the oldest go", 5, 3 << 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallRig rig;
    auto app = rig.headless->app.handle();
    ::testing::internal::CaptureStderr();
    for (std::size_t i = 0; i < c.events; ++i) {
      // Each payload starts with its index, so the oldest event that was delivered can be
      // identified.
      ASSERT_TRUE(app.emit_to("main-host", "e", std::to_string(i) + std::string(c.payload_bytes, 'x')));
    }
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    auto* webview = static_cast<testing::HeadlessWebview*>(rig.webview.get());
    ASSERT_TRUE(rig.call(R"({"key":"key","cmd":"platform:event.listen","payload":{"event":"e"}})"));
    ASSERT_EQ(webview->evaluated.size(), c.delivered);
    // The first evaluated script must hold the oldest kept index. With 4100 events and 4096 kept,
    // that is index 4, so the script holds a quote followed by "4x".
    const std::string first = "\"" + std::to_string(c.events - c.delivered) + "x";
    EXPECT_NE(webview->evaluated.front().find(first), std::string::npos);
    // When nothing is dropped, nothing is printed. When events are dropped, a single warning line
    // names the web view, rather than one line for each dropped event.
    if (c.delivered == c.events) {
      EXPECT_EQ(stderr_text, "");
    } else {
      EXPECT_EQ(stderr_text, "[desktop] web view \"main-host\" has not listened for the events sent to it: more "
                             "than 4096 events or 8 MiB waiting, the oldest are dropped\n");
    }
  }
}

TEST(PageCall, PlatformCommandsCheckTheirArguments) {
  CallRig rig;
  // A missing event field fails with an error that names the field in backticks.
  auto missing = rig.call(R"({"key":"key","cmd":"platform:event.listen","payload":{}})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("`event`"), std::string::npos);
  // set_title followed by title reads the value back through the same window.
  auto title = rig.call(R"({"key":"key","cmd":"platform:window.set_title","payload":{"title":"t2"}})");
  ASSERT_TRUE(title);
  EXPECT_EQ(*rig.call(R"({"key":"key","cmd":"platform:window.title"})"), Json("t2"));
  // inner_size answers with an object that holds at least a width.
  auto size = rig.call(R"({"key":"key","cmd":"platform:window.inner_size"})");
  ASSERT_TRUE(size);
  EXPECT_TRUE(size->contains("width"));
}

}  // namespace
}  // namespace korvi::platform
