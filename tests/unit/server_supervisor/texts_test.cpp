/*
 * Checks the title and detail text for each start error and the rounding of milliseconds to whole
 * seconds used in the timeout text.
 */
#include <limits>

#include <gtest/gtest.h>

#include "server_supervisor/server_supervisor.h"

namespace korvi {
namespace {

// An error output made only of whitespace leaves out the error-output section entirely. A missing
// exit code gets its own wording, and a negative code is shown as it is.
TEST(StartErrorTexts, EachVariant) {
  struct Case {
    StartError error;
    std::string title, detail;
  } cases[] = {
      {NoFreePort{31415}, "无法启动：端口不可用",
       "本地服务器找不到可用端口（从 31415 起的一段范围均被占用）。\n请关闭占用端口的程序后重试。"},
      {ReadyTimeout{60000}, "启动超时",
       "本地服务器在 60 秒（60000ms）内未就绪。\n请重试；若反复超时，可能是本机资源紧张或产物损坏。"},
      {ExitedBeforeReady{"  Error: boom\n", 1}, "本地服务器启动失败",
       "本地服务器在就绪前退出（退出码 1）。\n\n错误输出：\nError: boom"},
      {ExitedBeforeReady{" \n\t", -3}, "本地服务器启动失败", "本地服务器在就绪前退出（退出码 -3）。"},
      {ExitedBeforeReady{"[spawn error] No such file or directory", std::nullopt}, "本地服务器启动失败",
       "本地服务器在就绪前退出（未知退出码）。\n\n错误输出：\n[spawn error] No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(start_error_title(c.error), c.title);
    EXPECT_EQ(start_error_detail(c.error), c.detail);
  }
}

TEST(StartErrorTexts, WholeSecondsRoundHalvesAwayFromZero) {
  struct Case {
    std::uint64_t ms, seconds;
  } cases[] = {
      {0, 0},       {499, 0},     {500, 1},     {1499, 1},   {1500, 2},
      {2500, 3},    {60000, 60},  {60499, 60},  {60500, 61},
      {std::numeric_limits<std::uint64_t>::max(), 18446744073709552ull},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_seconds(c.ms), c.seconds) << c.ms;
  EXPECT_EQ(start_error_detail(ReadyTimeout{1500}),
            "本地服务器在 2 秒（1500ms）内未就绪。\n请重试；若反复超时，可能是本机资源紧张或产物损坏。");
}

}  // namespace
}  // namespace korvi
