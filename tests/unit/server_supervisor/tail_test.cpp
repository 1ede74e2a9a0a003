/*
 * Checks the stderr tail: it keeps only the newest 4096 bytes, a cut never starts partway through
 * a UTF-8 character, and collect_server_stderr fills a shared StderrTail from a child's piped
 * error output.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server_supervisor/server_supervisor.h"

namespace korvi {
namespace {

TEST(StderrTail, KeepsTheNewest4096Bytes) {
  std::string tail;
  std::string output;
  for (int i = 0; i < 10000; ++i) output.push_back(static_cast<char>('a' + i % 26));
  append_to_tail(tail, output.substr(0, 3000));
  EXPECT_EQ(tail, output.substr(0, 3000));
  append_to_tail(tail, output.substr(3000));
  // 3000 + 7000 = 10000 bytes in all, so the last 4096 bytes remain, from offset 5904.
  EXPECT_EQ(tail, output.substr(10000 - 4096));
}

TEST(StderrTail, CutInsideACharacterBeginsAtTheNextWholeOne) {
  // "你" is three bytes; with 4095 ASCII bytes after it the cut falls on its last byte.
  std::string tail;
  // "ab" plus 3 bytes plus 4095 bytes is 4100 bytes. The newest 4096 start at byte 4, the last
  // byte of the character, so that byte is dropped and 4095 bytes remain.
  append_to_tail(tail, "ab\xE4\xBD\xA0" + std::string(4095, 'x'));
  EXPECT_EQ(tail, std::string(4095, 'x'));
  tail.clear();
  // 6 + 4092 = 4098 bytes. The cut falls on byte 2, the last byte of the first character, so the
  // tail starts at byte 3 with 4095 bytes.
  append_to_tail(tail, "\xE4\xBD\xA0\xE5\xA5\xBD" + std::string(4092, 'y'));
  EXPECT_EQ(tail, "\xE5\xA5\xBD" + std::string(4092, 'y'));
}

std::string collected(const std::string& script) {
  platform::os::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.stderr_mode = platform::os::Stream::Pipe;
  auto child = platform::os::spawn(command);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto tail = std::make_shared<StderrTail>();
  collect_server_stderr(child->take_stderr(), tail);
  (void)child->wait();
  return tail->copy();
}

TEST(StderrTail, ReaderCollectsAChildsErrorOutput) {
  // 10000 q's plus END is 10003 bytes, and the newest 4096 are 4093 q's and END.
  EXPECT_EQ(collected("head -c 10000 /dev/zero | tr '\\0' 'q' >&2; printf END >&2"),
            std::string(4093, 'q') + "END");
  // The invalid byte does not appear in the collected text; a different byte sequence stands in
  // its place.
  EXPECT_EQ(collected("printf 'bad \\377 byte' >&2"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace korvi
