// A node child that listens on host:port and stays until it is killed: a listener that belongs
// to the child's process tree and not to the test's own process alone. On request it closes
// its listeners while it goes on running, listens again (on its host, or on [::1] beside it),
// or dies without being waited for, as the servers the shell watches do.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/process.h"

namespace korvi::testing {

class ListeningChild {
 public:
  ListeningChild(std::uint16_t port, const std::string& host) {
    platform::os::Command command;
    command.program = "node";
    // SIGUSR2 closes every listener, SIGHUP listens again on HOST, SIGWINCH listens on [::1]
    // too; each says when it is done.
    command.args = {"-e", R"(
      const net = require('net');
      let servers = [];
      const listen = (host) => {
        const s = net.createServer();
        s.listen(Number(process.env.PORT), host, () => console.log('listening'));
        servers.push(s);
      };
      listen(process.env.HOST);
      process.on('SIGUSR2', () => {
        const all = servers;
        servers = [];
        let left = all.length;
        for (const s of all) s.close(() => { if (--left === 0) console.log('closed'); });
      });
      process.on('SIGHUP', () => listen(process.env.HOST));
      process.on('SIGWINCH', () => listen('::1'));
      // Runs on with no listener, until it is killed.
      setInterval(() => {}, 1 << 30);
    )"};
    command.env_set = {{"PORT", std::to_string(port)}, {"HOST", host}};
    command.stdout_mode = platform::os::Stream::Pipe;
    command.lifetime = platform::os::Lifetime::EndsWithUs;
    auto spawned = platform::os::spawn(command);
    if (!spawned) return;
    process_ = std::move(*spawned);
    out_ = process_.take_stdout();
    started_ = true;
    listening_ = said("listening");
  }
  ListeningChild(const ListeningChild&) = delete;
  ListeningChild& operator=(const ListeningChild&) = delete;
  ~ListeningChild() { stop(); }

  // Whether the child said it listens.
  [[nodiscard]] bool listening() const { return listening_; }
  [[nodiscard]] platform::os::ProcessId id() const { return process_.id(); }

  // Closes every listener of the child, which goes on running: true once they are closed.
  [[nodiscard]] bool close_listeners() { return signal_and_wait(SIGUSR2, "closed"); }
  // Listens again on its host and port: true once it listens.
  [[nodiscard]] bool listen_again() { return signal_and_wait(SIGHUP, "listening"); }
  // Listens on [::1] on its port beside what it holds: true once it listens.
  [[nodiscard]] bool listen_on_ipv6_loopback() { return signal_and_wait(SIGWINCH, "listening"); }

  // Kills the child and waits until it has ended, without reaping it, as a server's process is
  // before its waiter has seen it end.
  [[nodiscard]] bool die_unwaited() {
    if (!started_ || ::kill(static_cast<pid_t>(id()), SIGKILL) != 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(id()), &info, WEXITED | WNOWAIT) == 0;
  }

  void stop() {
    if (!started_) return;
    (void)process_.kill_tree();
    (void)process_.wait();
    started_ = listening_ = false;
  }

 private:
  bool signal_and_wait(int signal, std::string_view word) {
    return started_ && ::kill(static_cast<pid_t>(id()), signal) == 0 && said(word);
  }

  // Reads the child's output until its next line is `word`.
  bool said(std::string_view word) {
    for (;;) {
      if (const auto end = text_.find('\n'); end != std::string::npos) {
        const std::string line = text_.substr(0, end);
        text_.erase(0, end + 1);
        if (line == word) return true;
        continue;
      }
      char buffer[64];
      auto got = out_.read(buffer);
      if (!got || *got == 0) return false;
      text_.append(buffer, *got);
    }
  }

  platform::os::Process process_;
  platform::os::PipeReader out_;
  std::string text_;
  bool started_ = false;
  bool listening_ = false;
};

}  // namespace korvi::testing
