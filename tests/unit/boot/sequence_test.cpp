/*
 * Tests how the boot step finds the bundled node runtime and payload directory, and how
 * boot_local_server runs the unpacker and starts the server it reports. locate_boot_paths is
 * checked three ways: with given executable and resource paths, with failing inputs, and from the
 * running program's own location. BootLocalServerTest builds a throwaway bundle in a temp
 * directory and sets KORVI_DESKTOP_PORT from a freshly opened loopback listener. Its hooks hand
 * boot_local_server the current credential_, and they record the SupervisorConfig before starting
 * the server into supervisor_. Each fixture test sets KORVI_TEST_UNPACK_STDOUT to choose what the
 * unpacker reports.
 */
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "boot/boot.h"
#include "platform/os/tcp.h"
#include "tests/support/node_child.h"
#include "tests/support/process_checks.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using korvi::testing::ScopedEnv;

TEST(LocateBootPaths, NodeBesideTheExecutableAndPayloadInTheResourceDirectory) {
  // Both inputs have /opt/korvi as their directory, so node and payload end up side by side there.
  auto paths = locate_boot_paths(fs::path("/opt/korvi/korvi"), fs::path("/opt/korvi"));
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->node_path, "/opt/korvi/node");
  EXPECT_EQ(paths->payload_dir, "/opt/korvi/payload");
}

TEST(LocateBootPaths, FailuresInOrder) {
  const Result<fs::path> none = fail("unreadable");
  // The cases show the order of the checks. A failed executable path, or one whose parent is
  // itself ("/"), gives the executable-directory detail even when the resources also failed. Only
  // a good executable with failed resources gives the resource detail.
  struct Case {
    Result<fs::path> exe, resources;
    std::string_view detail;
  } cases[] = {
      {none, fs::path("/opt"), kNoExecutableDirDetail},
      {fs::path("/"), fs::path("/opt"), kNoExecutableDirDetail},
      {none, none, kNoExecutableDirDetail},
      {fs::path("/opt/korvi/korvi"), none, kNoResourceDirDetail},
  };
  for (const auto& c : cases) {
    auto paths = locate_boot_paths(c.exe, c.resources);
    ASSERT_FALSE(paths);
    // Every failure carries the same title, and only the detail tells them apart.
    EXPECT_EQ(paths.error().title, "无法定位应用组件");
    EXPECT_EQ(paths.error().detail, c.detail);
  }
  EXPECT_EQ(kNoExecutableDirDetail, "无法定位应用可执行文件所在目录，从而找不到随包 Node 运行时。");
  EXPECT_EQ(kNoResourceDirDetail, "打包态无法定位自包含产物：缺少资源目录。应用可能已损坏，请重新安装。");
}

TEST(LocateBootPaths, FromTheRunningProgram) {
  auto paths = locate_boot_paths();
  ASSERT_TRUE(paths);
  // Reads the real executable location through /proc/self/exe, so this test depends on Linux
  // procfs and on where the test binary lives.
  const auto exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(paths->node_path, exe_dir / "node");
  EXPECT_EQ(paths->payload_dir, exe_dir / "payload");
}

// A bundle laid out as the program ships it, with the system node as its runtime and the
// fake unpacker reporting one of the test servers as the entry.
class BootLocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto node = korvi::testing::system_node();
    ASSERT_FALSE(node.empty());
    // The pid in the name keeps parallel test processes apart, and remove_all clears anything left
    // by an earlier run that had the same pid.
    dir_ = fs::temp_directory_path() / ("korvi-boot-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // node is a symlink to the system node. MissingNodeIsExtractFailed deletes this link to leave
    // the unpacker with nothing to run.
    fs::create_symlink(node, dir_ / "node");
    fs::create_directory_symlink(KORVI_TEST_PAYLOAD, dir_ / "payload");
    // value() throws if the layout cannot be located, which fails SetUp.
    paths_ = locate_boot_paths(dir_ / "korvi", dir_).value();
    // A port of our own, so that tests running side by side never probe each other's server.
    auto listener = platform::os::TcpListener::listen_loopback();
    ASSERT_TRUE(listener);
    // port_env_ keeps the variable set for the whole test. The listener itself is dropped when
    // SetUp returns, so only its port number survives.
    port_env_.emplace("KORVI_DESKTOP_PORT", std::to_string(listener->port()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  BootHooks hooks() {
    // The credential hook reads credential_ when it is called, so a test must set it before
    // boot_local_server. The start hook records the config and then starts the server into
    // supervisor_ under supervisor_lock_.
    return BootHooks{
        [this] { return credential_; },
        [this](const SupervisorConfig& config) {
          seen_config_ = config;
          std::lock_guard lock(supervisor_lock_);
          return start_server(supervisor_, config, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
        },
    };
  }
  // Builds the unpacker's success JSON, with serverJs pointing at a test server script and fixed
  // runtime paths that StartsTheReportedServer checks.
  static std::string report_for(const char* server) {
    const std::string entry = std::string(KORVI_TEST_SERVERS) + "/" + server;
    return R"({"ok":true,"serverJs":")" + entry + R"(","runtimeRoot":"/rt","runtimeDir":"/rt/v1"})";
  }

  fs::path dir_;
  BootPaths paths_;
  std::optional<ScopedEnv> port_env_;
  std::optional<std::string> credential_;
  std::optional<SupervisorConfig> seen_config_;
  std::mutex supervisor_lock_;
  ServerSupervisor supervisor_;
};

TEST_F(BootLocalServerTest, StartsTheReportedServer) {
  ScopedEnv out("KORVI_TEST_UNPACK_STDOUT", report_for("answering.js"));
  // Set before booting so that it reaches the server environment as KORVI_DESKTOP_CREDENTIAL,
  // which is checked below.
  credential_ = "secret";
  auto booted = boot_local_server(paths_, hooks());
  ASSERT_TRUE(booted) << booted.error().title << ": " << booted.error().detail;
  EXPECT_EQ(booted->runtime.runtime_root, "/rt");
  EXPECT_EQ(booted->runtime.runtime_dir, "/rt/v1");
  EXPECT_EQ(booted->paths.node_path, dir_ / "node");
  EXPECT_EQ(booted->server.url, "http://127.0.0.1:" + std::to_string(booted->server.port));
  ASSERT_TRUE(seen_config_);
  EXPECT_EQ(seen_config_->server_entry, fs::path(KORVI_TEST_SERVERS) / "answering.js");
  EXPECT_EQ(seen_config_->node_path, dir_ / "node");
  EXPECT_EQ(seen_config_->env.at("KORVI_DESKTOP_CREDENTIAL"), "secret");
  // The server answers on its port.
  auto address = platform::os::resolve_first("127.0.0.1", booted->server.port);
  ASSERT_TRUE(address);
  // A connect that succeeds within two seconds shows the started server is really listening.
  EXPECT_TRUE(platform::os::TcpStream::connect(*address, std::chrono::seconds(2)));
}

TEST_F(BootLocalServerTest, PreparationFailureIsReportedWithItsDetail) {
  ScopedEnv out("KORVI_TEST_UNPACK_STDOUT", R"({"ok":false,"code":"lock-timeout","message":"waited 30s"})");
  auto booted = boot_local_server(paths_, hooks());
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error().title, "无法准备运行时");
  // The detail joins a fixed explanation for the lock-timeout code with the unpacker's message and
  // code.
  EXPECT_EQ(booted.error().detail,
            "等待其他进程完成运行时解包超时。请确认没有其他实例卡住，然后重试。\n\n详情：waited 30s（lock-timeout）");
  // Preparation failed before the start hook ran, so no config was recorded.
  EXPECT_FALSE(seen_config_);
}

TEST_F(BootLocalServerTest, MissingNodeIsExtractFailed) {
  fs::remove(dir_ / "node");
  auto booted = boot_local_server(paths_, hooks());
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error().title, "无法准备运行时");
  // Only the prefix and the closing extract-failed code are fixed, and the text between them is
  // left unchecked.
  EXPECT_TRUE(booted.error().detail.starts_with("解包运行时失败。\n\n详情：无法执行解包器：")) << booted.error().detail;
  EXPECT_TRUE(booted.error().detail.ends_with("（extract-failed）"));
}

TEST_F(BootLocalServerTest, StartFailureIsReportedWithItsTexts) {
  ScopedEnv out("KORVI_TEST_UNPACK_STDOUT", report_for("failing.js"));
  auto booted = boot_local_server(paths_, hooks());
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error().title, "本地服务器启动失败");
  EXPECT_EQ(booted.error().detail, "本地服务器在就绪前退出（退出码 1）。\n\n错误输出：\nlisten failed: port in use");
  // When the server exits before it is ready, no child is left in the supervisor.
  EXPECT_FALSE(supervisor_.child);
}

TEST(StartFailure, TitleAndDetailOfNoFreePort) {
  // The port given to NoFreePort appears in the detail as the start of the occupied range.
  const auto failure = start_failure(NoFreePort{31415});
  EXPECT_EQ(failure.title, "无法启动：端口不可用");
  EXPECT_EQ(failure.detail, "本地服务器找不到可用端口（从 31415 起的一段范围均被占用）。\n请关闭占用端口的程序后重试。");
  EXPECT_EQ(kLoadFailureTitle, "无法加载本地界面");
}

}  // namespace
}  // namespace korvi
