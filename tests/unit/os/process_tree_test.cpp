/*
 * Builds a three-level process tree with a node script that starts two copies of itself at each
 * level, giving 1 + 2 + 4 processes. Every process prints its id into the one stdout pipe they all
 * share. After `kill_tree`, each of the seven ids must end within five seconds, and the pipe must
 * reach end of file. A second test shows that `kill_tree` on a child that has already exited just
 * reaps it with its own exit code.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/process.h"
#include "tests/support/process_checks.h"

namespace korvi::platform::os {
namespace {

using korvi::testing::ends_within;

TEST(ProcessTree, KillTreeLeavesNoDescendantRunning) {
  // The script is passed by file so that every level can run it again.
  const auto script = std::filesystem::temp_directory_path() / ("korvi-tree-" + std::to_string(::getpid()) + ".js");
  {
    std::ofstream out(script);
    out << R"js(
const { spawn } = require('child_process');
const level = Number(process.argv[2] || 0);
console.log(process.pid);
if (level < 2) {
  for (let i = 0; i < 2; i++) {
    spawn(process.execPath, [__filename, String(level + 1)], { stdio: ['ignore', 'inherit', 'inherit'] });
  }
}
setInterval(() => {}, 1000);
)js";
  }
  Command command;
  command.program = "node";
  command.args = {script.native()};
  command.stdout_mode = Stream::Pipe;
  auto process = spawn(command);
  ASSERT_TRUE(process) << process.error();
  PipeReader out = process->take_stdout();

  // 1 + 2 + 4 processes.
  std::vector<int> pids;
  std::string pending;
  char buffer[256];
  // Reads can split a line, so `pending` keeps the unfinished tail until its newline arrives.
  while (pids.size() < 7) {
    auto n = out.read(buffer);
    ASSERT_TRUE(n && *n > 0) << "tree ended early";
    pending.append(buffer, *n);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      pids.push_back(std::stoi(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
    }
  }

  auto status = process->kill_tree();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  for (int pid : pids) ASSERT_TRUE(ends_within(pid, std::chrono::seconds(5))) << "pid " << pid;
  // Every writer of the pipe is gone, so it reaches end of file.
  auto n = out.read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  std::filesystem::remove(script);
}

TEST(ProcessTree, KillTreeOfAnEndedChildOnlyWaits) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "exit 4"};
  auto process = spawn(command);
  ASSERT_TRUE(process);
  // The pause lets the shell exit first. Code 4, rather than a kill signal, then shows `kill_tree`
  // only waited.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto status = process->kill_tree();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 4);
}

}  // namespace
}  // namespace korvi::platform::os
