/*
 * Tests pick_directory and its path conversion. A non-blank KORVI_DESKTOP_STUB_PICK_DIR value is
 * trimmed and returned without touching the backend. A blank or unset value falls through to the
 * backend's folder dialog. A cancelled dialog yields null silently, while a dropped callback
 * yields null plus a line on stderr. picked_path_text drops empty text and replaces invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <future>

#include "dialog/pick_directory.h"
#include "env_guard.h"
#include "fixture.h"

namespace korvi {
namespace {

std::optional<std::string> pick_on_worker(testing::ShellFixture& shell) {
  auto app = shell.app();
  // pick_directory runs on a worker while this thread pumps the backend queue. That lets any work
  // it posts to the main thread run instead of deadlocking.
  auto result = std::async(std::launch::async, [app] { return pick_directory(app); });
  while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.backend().pump();
  return result.get();
}

TEST(PickDirectory, StubValueIsTrimmedAndNoDialogShows) {
  EnvGuard env;
  env.set("KORVI_DESKTOP_STUB_PICK_DIR", "  /tmp/chosen dir  ");
  testing::ShellFixture shell;
  EXPECT_EQ(pick_on_worker(shell), "/tmp/chosen dir");
  EXPECT_TRUE(shell.backend().calls.empty());
}

TEST(PickDirectory, DialogAnswersPathOrNull) {
  EnvGuard env;
  // Whitespace-only stub text counts as no stub, so the dialog is shown.
  env.set("KORVI_DESKTOP_STUB_PICK_DIR", "   ");
  testing::ShellFixture shell;
  // Spaces inside and around the dialog's answer are kept, unlike the stub value.
  shell.backend().folder_answer = std::optional<std::string>("/home/u/ 项目 ");
  EXPECT_EQ(pick_on_worker(shell), "/home/u/ 项目 ");
  EXPECT_EQ(shell.backend().calls, std::vector<std::string>{"show_folder_dialog"});

  shell.backend().folder_answer = std::optional<std::string>();  // cancelled
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pick_on_worker(shell), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PickDirectory, NoAnswerAtAllGivesNullAndTheLine) {
  EnvGuard env;
  env.set("KORVI_DESKTOP_STUB_PICK_DIR", std::nullopt);
  testing::ShellFixture shell;
  // An empty folder_answer means the callback is never called. That differs from the cancelled
  // case above, where the dialog answered with an empty optional.
  shell.backend().folder_answer.reset();  // the callback is dropped without a call
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pick_on_worker(shell), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[desktop] pick-directory failed: 对话框未返回结果\n");
}

TEST(PickDirectory, PathTextReplacesInvalidUnicodeAndDropsEmpty) {
  // The byte 0xff becomes U+FFFD, empty text becomes nullopt, and surrounding spaces are not
  // trimmed.
  EXPECT_EQ(picked_path_text(std::string("/tmp/a\xff" "b")), "/tmp/a\uFFFDb");
  EXPECT_EQ(picked_path_text(std::string()), std::nullopt);
  EXPECT_EQ(picked_path_text(std::string(" /x ")), " /x ");
  EXPECT_EQ(picked_path_text(NothingPicked{}), std::nullopt);
}

}  // namespace
}  // namespace korvi
