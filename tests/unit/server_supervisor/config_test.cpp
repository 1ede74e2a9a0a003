/*
 * Tests for build_supervisor_config and server_command. build_supervisor_config reads environment
 * variables and a stored credential into a SupervisorConfig. server_command turns that config, a
 * port and a token into the node command that starts the server. ScopedEnv sets or clears one
 * variable for the length of a block, so each case sees a known environment. The EnvFilesTest
 * fixture works in a fresh temporary directory. It reads the env file arguments that
 * server_command adds for the directory KORVI_DEFAULT_CWD names, which files are refused for their
 * owner or permissions, and the line printed for each refusal.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/env.h"
#include "server_supervisor/server_supervisor.h"
#include "tests/support/planted_files.h"
#include "tests/support/process_checks.h"

namespace korvi {
namespace {

using korvi::testing::ScopedEnv;
namespace fs = std::filesystem;

// Uses fixed entry and node paths and an optional credential, read against the current
// environment.
SupervisorConfig config_now(std::optional<std::string> credential = std::nullopt) {
  return build_supervisor_config("/srv/app/server.js", "/opt/korvi/node", credential);
}

TEST(SupervisorConfig, FixedFields) {
  // The variable is unset here so the default port applies.
  ScopedEnv port("KORVI_DESKTOP_PORT", std::nullopt);
  const auto config = config_now();
  EXPECT_EQ(config.server_entry, "/srv/app/server.js");
  EXPECT_EQ(config.node_path, "/opt/korvi/node");
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 31415);
  EXPECT_EQ(config.port_attempts, 20);
  EXPECT_EQ(config.ready_timeout_ms, 60000u);
  EXPECT_EQ(config.env.at("KORVI_DESKTOP_RELEASE"), "1");
}

TEST(SupervisorConfig, FirstPortFromTheVariable) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 31415}, {"8080", 8080},   {" 8080\t\n", 8080}, {"+8080", 8080},
      {"008080", 8080},      {"0", 0},         {"65535", 65535},    {"65536", 31415},
      {"-1", 31415},         {"80a", 31415},   {"", 31415},         {"+", 31415},
      {"++80", 31415},       {"8 080", 31415}, {"99999999999999999999", 31415},
      {"\xFF" "80", 31415},  {"\xE3\x80\x80" "8080", 8080},
  };
  // Surrounding white space, one leading plus and leading zeros are all accepted, and 0 is kept.
  // Out-of-range values, minus signs, repeated plus signs, inner spaces, empty text, stray bytes
  // and overflow all fall back to 31415.
  for (const auto& c : cases) {
    ScopedEnv port("KORVI_DESKTOP_PORT", c.value);
    EXPECT_EQ(config_now().port, c.port) << c.value.value_or("<unset>");
  }
}

// The variable is passed on exactly, surrounding spaces included, only when it holds non-blank,
// well-formed text. Blank or malformed values are left out.
TEST(SupervisorConfig, DefaultSourceOnlyWithText) {
  {
    ScopedEnv source("KORVI_DEFAULT_SOURCE", std::nullopt);
    EXPECT_FALSE(config_now().env.contains("KORVI_DEFAULT_SOURCE"));
  }
  {
    ScopedEnv source("KORVI_DEFAULT_SOURCE", "   ");
    EXPECT_FALSE(config_now().env.contains("KORVI_DEFAULT_SOURCE"));
  }
  {
    ScopedEnv source("KORVI_DEFAULT_SOURCE", "bad\xFF");
    EXPECT_FALSE(config_now().env.contains("KORVI_DEFAULT_SOURCE"));
  }
  {
    ScopedEnv source("KORVI_DEFAULT_SOURCE", "  git@example:repo  ");
    EXPECT_EQ(config_now().env.at("KORVI_DEFAULT_SOURCE"), "  git@example:repo  ");
  }
}

TEST(SupervisorConfig, DefaultCwdFromVariableOrCurrentDirectory) {
  {
    ScopedEnv cwd("KORVI_DEFAULT_CWD", std::nullopt);
    // When the variable is unset, the current directory is used.
    EXPECT_EQ(config_now().env.at("KORVI_DEFAULT_CWD"), fs::current_path().native());
  }
  {
    // Set but empty: left out, and the current directory is not used either.
    ScopedEnv cwd("KORVI_DEFAULT_CWD", "");
    EXPECT_FALSE(config_now().env.contains("KORVI_DEFAULT_CWD"));
  }
  {
    ScopedEnv cwd("KORVI_DEFAULT_CWD", " /home/user/project ");
    EXPECT_EQ(config_now().env.at("KORVI_DEFAULT_CWD"), " /home/user/project ");
  }
  {
    ScopedEnv cwd("KORVI_DEFAULT_CWD", "/x\xFF");
    // A value with a stray byte also falls back to the current directory, unlike the empty value
    // above.
    EXPECT_EQ(config_now().env.at("KORVI_DEFAULT_CWD"), fs::current_path().native());
  }
}

// A blank or empty credential is left out; any other credential is passed on untrimmed.
TEST(SupervisorConfig, StoredCredentialPassedAsStored) {
  EXPECT_FALSE(config_now().env.contains("KORVI_DESKTOP_CREDENTIAL"));
  EXPECT_FALSE(config_now(" \n").env.contains("KORVI_DESKTOP_CREDENTIAL"));
  EXPECT_FALSE(config_now("").env.contains("KORVI_DESKTOP_CREDENTIAL"));
  EXPECT_EQ(config_now(" sk-1 ").env.at("KORVI_DESKTOP_CREDENTIAL"), " sk-1 ");
}

class EnvFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is named by the process id, and any leftover copy is removed first.
    dir_ = fs::temp_directory_path() / ("korvi-envfiles-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates, or overwrites, a small env file.
  void touch(const char* name) { std::ofstream(dir_ / name) << "A=1\n"; }
  // Builds the command with KORVI_DEFAULT_CWD set as given, then returns only the env file
  // arguments by dropping the last argument.
  std::vector<std::string> env_file_args(std::optional<std::string> default_cwd) {
    ScopedEnv cwd("KORVI_DEFAULT_CWD", default_cwd);
    auto command = server_command(config_now(), 4000, "token");
    command.args.pop_back();  // the entry
    return command.args;
  }
  fs::path dir_;
};

// .env comes before .env.local, whatever order the files were created in.
TEST_F(EnvFilesTest, BothFilesInOrder) {
  touch(".env.local");
  touch(".env");
  EXPECT_EQ(env_file_args(dir_.native()),
            (std::vector<std::string>{"--env-file-if-exists=" + (dir_ / ".env").native(),
                                      "--env-file-if-exists=" + (dir_ / ".env.local").native()}));
}

TEST_F(EnvFilesTest, OnlyEnvLocalAndADirectoryNamedEnvIsSkipped) {
  // A directory named .env is not a regular file, so it is passed over without output.
  fs::create_directory(dir_ / ".env");
  touch(".env.local");
  EXPECT_EQ(env_file_args(dir_.native()),
            std::vector<std::string>{"--env-file-if-exists=" + (dir_ / ".env.local").native()});
}

// Node runs what an env file's NODE_OPTIONS asks for, with our token in its environment: a
// file that somebody else could have written is left out and named on standard error. A
// missing entry or a directory is passed over without a word.
TEST_F(EnvFilesTest, OnlyFilesNobodyElseCouldHaveWrittenArePassed) {
  using korvi::testing::Planted;
  struct Case {
    Planted kind;
    bool passed;
    const char* why;  // the refusal's reason, or none
  } cases[] = {
      {Planted::OwnPrivate, true, nullptr},
      {Planted::OwnReadable, true, nullptr},
      {Planted::OwnGroupWritable, true, nullptr},
      {Planted::OfNobody, false, "属于其他用户"},
      {Planted::WritableByAll, false, "所有用户均可写入"},
      {Planted::WritableByOthersOnly, false, "所有用户均可写入"},
      {Planted::ForeignGroupWritable, false, "所属组可写入，且该组并非本用户专属"},
      {Planted::LinkToOwnFile, true, nullptr},
      {Planted::LinkToNobodysFile, false, "是符号链接，其目标属于其他用户"},
      {Planted::LinkOfNobody, false, "属于其他用户"},
      {Planted::LinkToWritableByAll, false, "是符号链接，其目标所有用户均可写入"},
      {Planted::LinkToDirectory, false, "是符号链接，其目标不是普通文件"},
      {Planted::DanglingLink, false, "是符号链接，其目标不存在"},
      {Planted::Fifo, false, "不是普通文件"},
      {Planted::Directory, false, nullptr},
  };
  const auto env = dir_ / ".env";
  for (const auto& c : cases) {
    SCOPED_TRACE(korvi::testing::planted_name(c.kind));
    // Cases that need another user's ownership run only as root.
    if (korvi::testing::needs_root(c.kind) && ::geteuid() != 0) continue;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Each case starts from an empty directory holding one planted .env.
    korvi::testing::plant(env, c.kind);
    ::testing::internal::CaptureStderr();
    const auto args = env_file_args(dir_.native());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // A passed file gives exactly one argument. A refused file gives none, and a single line
    // naming the path and the reason.
    EXPECT_EQ(args, c.passed ? std::vector<std::string>{"--env-file-if-exists=" + env.native()}
                             : std::vector<std::string>{});
    EXPECT_EQ(printed, c.why ? "[desktop] 已忽略环境文件 " + env.native() + ": " + c.why + "\n" : "");
  }
}

// What fails on the way to an env file, a directory or a link, is named in its line.
TEST_F(EnvFilesTest, WhatFailsOnTheWayIsNamedInTheLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's entries";
  using namespace korvi::testing;
  const struct Case {
    void (*plant)(const fs::path& base);  // makes base/cwd and what its .env leads through
    const char* why;                       // "{}": the place named, below base
    const char* at;
  } cases[] = {
      {[](const fs::path& b) {
         make_dir(b / "cwd", 0777);
         make_file(b / "cwd/.env");
       },
       "途经目录 {} 所有用户均可写入", "cwd"},
      {[](const fs::path& b) {
         make_dir(b / "cwd", 0775, ::geteuid(), kNogroup);
         make_file(b / "cwd/.env");
       },
       "途经目录 {} 所属组可写入，且该组并非本用户专属", "cwd"},
      {[](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         // The .env link leads through theirs/hop, and theirs is owned by kNobody. So the
         // directory is named, even though the final file belongs to this user.
         make_dir(b / "theirs", 0755, kNobody, kNogroup);
         make_file(b / "file");
         make_link(b / "file", b / "theirs/hop", kNobody);
         make_link(b / "theirs/hop", b / "cwd/.env");
       },
       "途经目录 {} 属于其他用户", "theirs"},
      {[](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         make_file(b / "file");
         // Here the hop link itself is owned by kNobody, so the link is what gets named.
         make_link(b / "file", b / "hop", kNobody);
         make_link(b / "hop", b / "cwd/.env");
       },
       "途经符号链接 {} 属于其他用户", "hop"},
      {[](const fs::path& b) {
         make_dir(b / "cwd", 0755);
         // cwd/.env and cwd/loop point at each other, so following them never reaches a file and
         // the walk stops at the link limit.
         make_link("loop", b / "cwd/.env");
         make_link(".env", b / "cwd/loop");
       },
       "跟随的符号链接超过 40 个，可能成环（止于 {}）", "cwd/.env"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own numbered base under the canonical path, so the paths printed match
    // the expected text exactly.
    const fs::path base = fs::canonical(dir_) / std::to_string(index++);
    make_dir(base, 0755);
    c.plant(base);
    std::string why = c.why;
    // The {} placeholder is replaced with the full path of the directory or link that failed.
    why.replace(why.find("{}"), 2, (base / c.at).native());
    ::testing::internal::CaptureStderr();
    const auto args = env_file_args((base / "cwd").native());
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(args.empty());
    EXPECT_EQ(printed, "[desktop] 已忽略环境文件 " + (base / "cwd/.env").native() + ": " + why + "\n");
  }
}

TEST_F(EnvFilesTest, NoneWithoutTheKey) {
  touch(".env");
  // The current directory holds a ".env" but an empty KORVI_DEFAULT_CWD means none is read.
  const auto old = fs::current_path();
  // Moves into dir_, so the current-directory fallback would find the .env here.
  fs::current_path(dir_);
  EXPECT_TRUE(env_file_args("").empty());
  // Unset, the variable falls back to the current directory, where the one .env is found.
  EXPECT_EQ(env_file_args(std::nullopt).size(), 1u);
  // An EXPECT failure above does not end the test, so the directory is still restored.
  fs::current_path(old);
}

TEST(ServerCommand, ProgramArgumentsDirectoryAndEnvironment) {
  ScopedEnv cwd("KORVI_DEFAULT_CWD", "/nonexistent/korvi");
  SupervisorConfig config = config_now("cred");
  config.env["PORT"] = "1";  // replaced by the start's own value
  const auto command = server_command(config, 31416, "abc123");
  EXPECT_EQ(command.program, "/opt/korvi/node");
  // The entry is the only argument; there are no env file flags because /nonexistent/korvi holds
  // no env files.
  EXPECT_EQ(command.args, std::vector<std::string>{"/srv/app/server.js"});
  // The server runs in the entry's directory.
  EXPECT_EQ(command.working_dir, fs::path("/srv/app"));
  const std::map<std::string, std::string> env(command.env_set.begin(), command.env_set.end());
  // Exactly this set of variables is expected: the config's entries, the start's PORT, HOSTNAME
  // from the host, the token, this process's id and the node path.
  const std::map<std::string, std::string> expected = {
      {"KORVI_DESKTOP_RELEASE", "1"},
      {"KORVI_DEFAULT_CWD", "/nonexistent/korvi"},
      {"KORVI_DESKTOP_CREDENTIAL", "cred"},
      {"PORT", "31416"},
      {"HOSTNAME", "127.0.0.1"},
      {"KORVI_AUTOSTART", "1"},
      {"KORVI_DESKTOP", "1"},
      {"KORVI_SHELL_TOKEN", "abc123"},
      {"KORVI_SHELL_PID", std::to_string(::getpid())},
      {"KORVI_NODE_BIN", "/opt/korvi/node"},
  };
  EXPECT_EQ(env, expected);
  // One variable is removed from the environment the child inherits.
  EXPECT_EQ(command.env_remove, std::vector<std::string>{"ELECTRON_RUN_AS_NODE"});
  // Both of the child's output streams are piped to the parent.
  EXPECT_EQ(command.stdout_mode, platform::os::Stream::Pipe);
  EXPECT_EQ(command.stderr_mode, platform::os::Stream::Pipe);
}

TEST(ServerCommand, WorkingDirectoryOfAnEntryWithoutParent) {
  // An entry with no directory part, an empty entry and the root each run in ".".
  for (const char* entry : {"server.js", "", "/"}) {
    SupervisorConfig config;
    config.server_entry = entry;
    EXPECT_EQ(server_command(config, 1, "t").working_dir, fs::path(".")) << entry;
  }
}

}  // namespace
}  // namespace korvi
