#include "shell_token/shell_token.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/env.h"

namespace korvi {
namespace {

const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool is_token_form(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(ShellToken, VariableRule) {
  struct Case {
    std::string value;
    std::optional<std::string> token;
  } cases[] = {
      {kLower, kLower},
      {kUpper, kLower},
      {" \t" + kUpper + "\r\n", kLower},
      {"\xE3\x80\x80" + kLower + "\xC2\xA0", kLower},  // Unicode white space is trimmed too
      {kLower.substr(1), std::nullopt},                // 63 digits
      {kLower + "0", std::nullopt},                    // 65 digits
      {kLower.substr(1) + "g", std::nullopt},          // one letter that is no digit
      {kLower.substr(0, 32) + " " + kLower.substr(33), std::nullopt},
      {kLower.substr(2) + "\xC3\xA9", std::nullopt},   // 64 bytes with a non-ASCII character
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_from_variable(c.value), c.token) << c.value;
}

TEST(ShellToken, TakenOverFromTheVariableTrimmedAndLowerCased) {
  ASSERT_TRUE(platform::os::set_env("KORVI_SHELL_TOKEN", "  " + kUpper + "\n"));
  EXPECT_EQ(shell_token(), kLower);
  ASSERT_TRUE(platform::os::unset_env("KORVI_SHELL_TOKEN"));
  EXPECT_EQ(shell_token(), kLower);
}

TEST(ShellToken, RandomWhenTheVariableIsMalformedOrNotUnicode) {
  for (const std::string& value : {kLower.substr(1), std::string("\xFF") + kLower.substr(1)}) {
    ASSERT_TRUE(platform::os::set_env("KORVI_SHELL_TOKEN", value));
    const std::string a = init_shell_token();
    const std::string b = init_shell_token();
    EXPECT_TRUE(is_token_form(a));
    EXPECT_NE(a, b);
  }
  ASSERT_TRUE(platform::os::unset_env("KORVI_SHELL_TOKEN"));
  EXPECT_TRUE(is_token_form(init_shell_token()));
}

TEST(ShellToken, MadeOnceForAllThreads) {
  ASSERT_TRUE(platform::os::unset_env("KORVI_SHELL_TOKEN"));
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = std::string(shell_token()); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(is_token_form(seen[0]));
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(shell_token().data(), shell_token().data());
}

}  // namespace
}  // namespace korvi
