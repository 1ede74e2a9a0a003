/*
 * Tests the boot code that prepares the bundled Node runtime: path display, the user text for each
 * error code, reading string fields from the unpacker's report, and prepare_runtime and
 * spawn_runtime_gc. The last two run the unpacker under KORVI_TEST_PAYLOAD with a real node found
 * on PATH. The test steers the unpacker's output and exit code through KORVI_TEST_UNPACK_*
 * environment variables. When KORVI_TEST_UNPACK_ARGS names a file, the arguments it received are
 * read back as JSON from that file.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "boot/boot.h"
#include "tests/support/node_child.h"
#include "tests/support/process_checks.h"

namespace korvi {
namespace {

namespace fs = std::filesystem;
using korvi::testing::ScopedEnv;
using namespace std::string_literals;

// Only the "\\?\" prefix is removed, and "\\?\UNC\" turns back into "\\". "\\?\UNC" without its
// final backslash leaves "UNC", and a bare "\\?" stays as it is. An invalid UTF-8 byte is replaced
// by the three bytes shown, not dropped.
TEST(DisplayPath, TakesOffExtendedLengthPrefixes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\\?\C:\Program Files\korvi\payload)", R"(C:\Program Files\korvi\payload)"},
      {R"(\\?\UNC\server\share\payload)", R"(\\server\share\payload)"},
      {R"(\\?\UNC\)", R"(\\)"},
      {R"(\\?\UNC)", "UNC"},
      {R"(\\?\)", ""},
      {R"(\\?)", R"(\\?)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"/opt/korvi/payload", "/opt/korvi/payload"},
      {"", ""},
      {"/opt/k\xFForvi", "/opt/k\xEF\xBF\xBDorvi"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.in).native(), c.out) << c.in;
}

// Codes are matched exactly, so "DISK-FULL" and "" fall back to the same text as extract-failed.
// payload-missing and payload-corrupt share one text. Every result appends a blank line, then the
// message, then the code in brackets.
TEST(RuntimeErrorDetail, UserTextByExactCode) {
  struct Case {
    std::string code, text;
  } cases[] = {
      {"disk-full", "磁盘空间不足，无法解包运行时。请清理磁盘后重试。"},
      {"lock-timeout", "等待其他进程完成运行时解包超时。请确认没有其他实例卡住，然后重试。"},
      {"payload-missing", "随包运行时载荷缺失或已损坏。请重新安装应用。"},
      {"payload-corrupt", "随包运行时载荷缺失或已损坏。请重新安装应用。"},
      {"zstd-unsupported", "随包 Node 运行时不支持 zstd 解压。应用可能已损坏，请重新安装。"},
      {"runtime-root-unwritable", "运行时目录不可写。请检查该路径的权限，或经 KORVI_RUNTIME_ROOT 指定其他位置。"},
      {"extract-failed", "解包运行时失败。"},
      {"DISK-FULL", "解包运行时失败。"},
      {"", "解包运行时失败。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_error_detail({c.code, "m"}), c.text + "\n\n详情：m（" + c.code + "）") << c.code;
  }
}

// Only a JSON string counts as a field. A number, null or a missing member each give
// extract-failed with a message naming the member. A report whose root is an array fails for any
// member.
TEST(ReportStringField, StringOnly) {
  const auto report = UnpackReport::parse(R"({"a": "x", "b": 1, "c": null})");
  EXPECT_EQ(report_string_field(report, "a").value(), "x");
  for (const char* member : {"b", "c", "d"}) {
    const auto error = report_string_field(report, member).error();
    EXPECT_EQ(error.code, "extract-failed");
    EXPECT_EQ(error.message, std::string("解包器输出缺少字段 ") + member);
  }
  EXPECT_FALSE(report_string_field(UnpackReport::parse("[1]"), "a"));
}

// Runs the fake unpacker through prepare_runtime with the real node.
class PrepareRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = korvi::testing::system_node();
    ASSERT_FALSE(node_.empty()) << "node is not on PATH";
  }
  // `out` is written byte for byte: it may hold NUL, which an environment cannot.
  std::expected<PreparedRuntime, RuntimePrepError> run(const std::string& out, int exit_code = 0) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two lower-case hex digits, high nibble first, so byte 0x0A becomes "0a"
    // and a NUL byte becomes "00".
    for (unsigned char byte : out) hex += {kHex[byte >> 4], kHex[byte & 0xF]};
    // Both ScopedEnv objects live until run returns, so the variables stay set while
    // prepare_runtime starts the unpacker.
    ScopedEnv stdout_env("KORVI_TEST_UNPACK_STDOUT_HEX", hex);
    ScopedEnv exit_env("KORVI_TEST_UNPACK_EXIT", std::to_string(exit_code));
    return prepare_runtime(node_, KORVI_TEST_PAYLOAD);
  }
  fs::path node_;
};

// A good report with ok set to true and all three path strings. It has no "unpacked" member, which
// the tests expect to read as false.
constexpr const char* kGood =
    R"({"ok":true,"serverJs":"/rt/v1/server.js","runtimeRoot":"/rt","runtimeDir":"/rt/v1"})";

// Progress lines before the report, CR LF line ends, and blank or space-only lines after it are
// all skipped. The report is the last line with non-space content.
TEST_F(PrepareRuntimeTest, ReportIsTheLastNonEmptyLine) {
  auto runtime = run(std::string("extracting 42%\r\n") + kGood + "\r\n\r\n  \r\n");
  ASSERT_TRUE(runtime) << runtime.error().message;
  EXPECT_EQ(runtime->server_js, "/rt/v1/server.js");
  EXPECT_EQ(runtime->runtime_root, "/rt");
  EXPECT_EQ(runtime->runtime_dir, "/rt/v1");
  EXPECT_FALSE(runtime->unpacked);
}

// The unpacker receives its own script path inside the payload, then "--payload-dir" with the
// payload, then "--json". The file of recorded arguments is removed afterwards.
TEST_F(PrepareRuntimeTest, PassesPayloadArguments) {
  const fs::path args = fs::temp_directory_path() / ("korvi-unpack-args-" + std::to_string(::getpid()));
  ScopedEnv args_env("KORVI_TEST_UNPACK_ARGS", args.native());
  ASSERT_TRUE(run(kGood));
  const auto seen = korvi::testing::json_when_written(args);
  const std::string payload = KORVI_TEST_PAYLOAD;
  EXPECT_EQ(seen, nlohmann::json::array({payload + "/unpack.mjs", "--payload-dir", payload, "--json"}));
  fs::remove(args);
}

// A non-empty expected message is compared whole; an empty one only checks the invalid-JSON prefix
// plus some detail. ok must be the boolean true. Without ok, a string code is still used, while a
// non-string code falls back to extract-failed. Missing or non-string paths name the field, and
// this is checked before the exit code, as the exit 3 case shows. A good report with a non-zero
// exit still fails. A reported failure keeps its own code and message.
TEST_F(PrepareRuntimeTest, FailuresOfTheReport) {
  struct Case {
    const char* what;
    std::string out;
    int exit_code;
    std::string code, message;  // an empty message: only its beginning is checked below
  } cases[] = {
      {"empty output", "", 0, "extract-failed", "解包器无任何输出"},
      {"blank lines only", "\n  \r\n\t\n", 0, "extract-failed", "解包器无任何输出"},
      {"progress after the report", std::string(kGood) + "\ndone\n", 0, "extract-failed", ""},
      {"ok as a string", R"({"ok":"true","serverJs":"s","runtimeRoot":"r","runtimeDir":"d"})", 0,
       "extract-failed", "解包运行时失败"},
      {"ok as a number", R"({"ok":1})", 0, "extract-failed", "解包运行时失败"},
      {"no ok", R"({"code":"disk-full"})", 0, "disk-full", "解包运行时失败"},
      {"array", "[true]", 0, "extract-failed", "解包运行时失败"},
      {"number", "42", 0, "extract-failed", "解包运行时失败"},
      {"reported failure", R"({"ok":false,"code":"disk-full","message":"ENOSPC: no space"})", 1,
       "disk-full", "ENOSPC: no space"},
      {"code not a string", R"({"ok":false,"code":7,"message":"m"})", 0, "extract-failed", "m"},
      {"upper-case code without message", R"({"ok":false,"code":"DISK-FULL"})", 0, "DISK-FULL",
       "解包运行时失败"},
      {"serverJs missing", R"({"ok":true,"runtimeRoot":"r","runtimeDir":"d"})", 0, "extract-failed",
       "解包器输出缺少字段 serverJs"},
      {"runtimeRoot a number", R"({"ok":true,"serverJs":"s","runtimeRoot":5,"runtimeDir":"d"})", 0,
       "extract-failed", "解包器输出缺少字段 runtimeRoot"},
      {"runtimeRoot a number, exit 3", R"({"ok":true,"serverJs":"s","runtimeRoot":5,"runtimeDir":"d"})", 3,
       "extract-failed", "解包器输出缺少字段 runtimeRoot"},
      {"runtimeDir missing", R"({"ok":true,"serverJs":"s","runtimeRoot":"r"})", 0, "extract-failed",
       "解包器输出缺少字段 runtimeDir"},
      {"good report, exit 3", kGood, 3, "extract-failed", "解包器报告成功但退出码为 Some(3)"},
      // The line is the document exactly: no mark before it, nothing after it, not even NUL.
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kGood), 0, "extract-failed",
       "解包器输出不是合法 JSON：a byte-order mark stands before the document"},
      {"NUL after the report", std::string(kGood) + "\0garbage"s, 0, "extract-failed",
       "解包器输出不是合法 JSON：the text holds a NUL byte"},
      {"nested too deeply", std::string(600, '[') + std::string(600, ']'), 0, "extract-failed",
       "解包器输出不是合法 JSON：nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto runtime = run(c.out, c.exit_code);
    ASSERT_FALSE(runtime) << c.what;
    EXPECT_EQ(runtime.error().code, c.code) << c.what;
    if (c.message.empty()) {
      EXPECT_TRUE(runtime.error().message.starts_with("解包器输出不是合法 JSON：")) << runtime.error().message;
      EXPECT_GT(runtime.error().message.size(), std::string_view("解包器输出不是合法 JSON：").size());
    } else {
      EXPECT_EQ(runtime.error().message, c.message) << c.what;
    }
  }
}

// When the report has "unpacked" set to true, exactly one line naming the runtime directory goes
// to standard error.
TEST_F(PrepareRuntimeTest, FirstUnpackIsAnnouncedOnStandardError) {
  ::testing::internal::CaptureStderr();
  auto runtime = run(R"({"ok":true,"serverJs":"s","runtimeRoot":"r","runtimeDir":"/rt/v2","unpacked":true})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(runtime->unpacked);
  EXPECT_EQ(err, "[desktop] 首次启动，已解包运行时 → /rt/v2\n");
}

// A payload folder without unpack.mjs fails as payload-missing, with a message giving the
// unpacker's full path. runtime_error_detail wraps that message in the payload-missing text. An
// unpack.mjs that is a directory fails with the same code.
TEST_F(PrepareRuntimeTest, UnpackerMissingOrADirectory) {
  const fs::path payload = fs::temp_directory_path() / ("korvi-payload-" + std::to_string(::getpid()));
  fs::remove_all(payload);
  fs::create_directories(payload);
  auto missing = prepare_runtime(node_, payload);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "payload-missing");
  EXPECT_EQ(missing.error().message, "随包解包器缺失：" + (payload / "unpack.mjs").native());
  EXPECT_EQ(runtime_error_detail(missing.error()),
            "随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：随包解包器缺失：" +
                (payload / "unpack.mjs").native() + "（payload-missing）");
  fs::create_directory(payload / "unpack.mjs");
  auto directory = prepare_runtime(node_, payload);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, "payload-missing");
  fs::remove_all(payload);
}

// A node path that cannot be run yields extract-failed, with the message prefix for a failed
// execution followed by some detail.
TEST_F(PrepareRuntimeTest, MissingNodeIsExtractFailed) {
  auto runtime = prepare_runtime("/nonexistent/korvi/node", KORVI_TEST_PAYLOAD);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().code, "extract-failed");
  EXPECT_TRUE(runtime.error().message.starts_with("无法执行解包器：")) << runtime.error().message;
  EXPECT_GT(runtime.error().message.size(), std::string_view("无法执行解包器：").size());
}

// The collection gets "--gc", the runtime root, and "--keep" with the directory to keep. The test
// reads these back from the file named by KORVI_TEST_UNPACK_ARGS.
TEST(RuntimeGc, StartsTheCollectionWithItsArguments) {
  const auto node = korvi::testing::system_node();
  const fs::path args = fs::temp_directory_path() / ("korvi-gc-args-" + std::to_string(::getpid()));
  ScopedEnv args_env("KORVI_TEST_UNPACK_ARGS", args.native());
  spawn_runtime_gc(node, KORVI_TEST_PAYLOAD, "/rt", "/rt/v1");
  const std::string payload = KORVI_TEST_PAYLOAD;
  EXPECT_EQ(korvi::testing::json_when_written(args),
            nlohmann::json::array({payload + "/unpack.mjs", "--gc", "--runtime-root", "/rt", "--keep", "/rt/v1"}));
  fs::remove(args);
}

// When node cannot be started, spawn_runtime_gc still returns and only writes one
// newline-terminated line to standard error.
TEST(RuntimeGc, FailureToStartIsOnlyLogged) {
  ::testing::internal::CaptureStderr();
  spawn_runtime_gc("/nonexistent/korvi/node", KORVI_TEST_PAYLOAD, "/rt", "/rt/v1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[desktop] 运行时回收未能启动（已忽略）: ")) << err;
  EXPECT_TRUE(err.ends_with("\n"));
}

}  // namespace
}  // namespace korvi
