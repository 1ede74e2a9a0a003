// A node child that listens on host:port and stays until it is killed: a listener that belongs
// to the child's process tree and not to the test's own process alone.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/process.h"

namespace korvi::testing {

class ListeningChild {
 public:
  ListeningChild(std::uint16_t port, const std::string& host) {
    platform::os::Command command;
    command.program = "node";
    command.args = {"-e", "const s = require('net').createServer(); s.listen(Number(process.env.PORT), "
                          "process.env.HOST, () => console.log('listening'));"};
    command.env_set = {{"PORT", std::to_string(port)}, {"HOST", host}};
    command.stdout_mode = platform::os::Stream::Pipe;
    command.lifetime = platform::os::Lifetime::EndsWithUs;
    auto spawned = platform::os::spawn(command);
    if (!spawned) return;
    process_ = std::move(*spawned);
    started_ = true;
    auto out = process_.take_stdout();
    char buffer[16];
    auto got = out.read(buffer);
    listening_ = got && *got > 0;
  }
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;
  ~ListeningChild() { stop(); }

  // Whether the child said it listens.
  [[nodiscard]] bool listening() const { return listening_; }
  [[nodiscard]] platform::os::ProcessId id() const { return process_.id(); }
  void stop() {
    if (!started_) return;
    (void)process_.kill_tree();
    (void)process_.wait();
    started_ = listening_ = false;
  }

 private:
  platform::os::Process process_;
  bool started_ = false;
  bool listening_ = false;
};

}  // namespace korvi::testing
