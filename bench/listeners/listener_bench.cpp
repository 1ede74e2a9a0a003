// The check that the listener on the server's port is still the server's, as the shell runs it
// at every admitted load of the server's origin, every download and every credential command,
// on a machine with many TCP sockets open: a "server" child holds its listener and half of
// them (the accepted ends of connections), this process, standing for another program, holds
// the other half (their client ends).
//
// Prints "listener check median <X> us" for the check with the server's listeners known, and
// beside it the full check that searches the server's process tree every time, and what a read
// of the kernel's socket tables alone costs; then "listener check with a stranger median <X> us"
// for the check of a page at localhost while another program listens on [::1] on the port.
//
//   listener_bench [--sockets N] [--rounds R]   (N: TCP sockets in all, 6000; R: 2000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/listeners.h"
#include "platform/os/tcp.h"
#include "server_supervisor/server_trust.h"

namespace {

namespace os = korvi::platform::os;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "listener bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) die("getrlimit");
  if (limit.rlim_cur >= wanted) return;
  if (limit.rlim_max < wanted) {
    std::fprintf(stderr, "listener bench: %zu descriptors needed, the hard limit is %llu\n", wanted,
                 static_cast<unsigned long long>(limit.rlim_max));
    std::exit(1);
  }
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) die("setrlimit");
}

// The child: listens on 127.0.0.1, tells its port through `report`, accepts `count`
// connections and keeps them open until it is killed.
[[noreturn]] void serve(int report, std::size_t count) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    die("server listen");
  }
  const std::uint16_t port = ntohs(address.sin_port);
  if (::write(report, &port, sizeof port) != sizeof port) die("server report");
  for (std::size_t i = 0; i < count; ++i) {
    if (::accept(listener, nullptr, nullptr) < 0) die("server accept");
  }
  const char ready = 1;
  if (::write(report, &ready, 1) != 1) die("server report");
  for (;;) ::pause();
}

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double time_median(std::size_t rounds, const std::function<void()>& body) {
  std::vector<double> samples;
  samples.reserve(rounds);
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    body();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median_us(std::move(samples));
}

std::size_t read_tables() {
  std::size_t lines = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) ++lines;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sockets = 6000;
  std::size_t rounds = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--sockets") sockets = std::strtoul(argv[i + 1], nullptr, 10);
    else if (flag == "--rounds") rounds = std::strtoul(argv[i + 1], nullptr, 10);
  }
  const std::size_t connections = std::max<std::size_t>(sockets / 2, 1);
  raise_descriptor_limit(connections + 64);

  int report[2];
  if (::pipe(report) != 0) die("pipe");
  const pid_t server = ::fork();
  if (server < 0) die("fork");
  if (server == 0) {
    ::close(report[0]);
    serve(report[1], connections);
  }
  ::close(report[1]);
  std::uint16_t port = 0;
  if (::read(report[0], &port, sizeof port) != sizeof port) die("server port");

  std::vector<int> clients;
  clients.reserve(connections);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  for (std::size_t i = 0; i < connections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
    clients.push_back(fd);
  }
  char ready = 0;
  if (::read(report[0], &ready, 1) != 1) die("server ready");

  korvi::OriginCell cell;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  korvi::StartedServer started{origin, port, static_cast<os::ProcessId>(server),
                               std::make_shared<std::atomic<bool>>(false)};
  korvi::record_server_origin(cell, origin, started);
  const auto trusted = korvi::recorded_server(cell);
  if (!trusted) {
    std::fprintf(stderr, "listener bench: the server was not trusted at its record\n");
    ::kill(server, SIGKILL);
    return 1;
  }
  const auto target = os::resolve_first("127.0.0.1", port);

  bool all_held = true;
  const double check = time_median(rounds, [&] { all_held = korvi::confirm_server_listener(cell, *trusted) && all_held; });
  const double full = time_median(std::max<std::size_t>(rounds / 10, 5), [&] {
    const auto owned = os::listeners_owned_by_tree(*target, static_cast<os::ProcessId>(server));
    all_held = owned && *owned && all_held;
  });
  std::size_t lines = 0;
  const double tables = time_median(std::max<std::size_t>(rounds / 10, 5), [&] { lines = read_tables(); });

  // Another program on [::1] on the server's port, beside the server: a page at localhost may
  // have come from it, so such a page's check finds it every time; the server keeps its trust.
  const auto ipv6 = os::resolve_first("::1", port);
  auto stranger = ipv6 ? os::TcpListener::listen(*ipv6) : korvi::Result<os::TcpListener>(korvi::fail("no ::1"));
  if (!stranger) {
    std::fprintf(stderr, "listener bench: cannot listen on [::1]:%u: %s\n", port, stranger.error().c_str());
    ::kill(server, SIGKILL);
    return 1;
  }
  const std::string localhost_page = "http://localhost:" + std::to_string(port) + "/";
  bool stranger_seen = true;
  const double beside = time_median(rounds, [&] {
    stranger_seen = !korvi::grant_port(cell, localhost_page) && stranger_seen;
  });
  all_held = korvi::confirm_server_listener(cell, *trusted) && all_held;

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  for (const int fd : clients) ::close(fd);
  if (!all_held) {
    std::fprintf(stderr, "listener bench: a check found the port not the server's\n");
    return 1;
  }
  if (!stranger_seen) {
    std::fprintf(stderr, "listener bench: a localhost page kept its grants beside the stranger on [::1]\n");
    return 1;
  }
  std::printf("listener check median %.1f us (full check, tree searched each time: %.1f us; "
              "reading /proc/net/tcp and tcp6 alone: %.1f us for %zu lines; %zu TCP sockets, %zu in the server's tree)\n",
              check, full, tables, lines, 2 * connections, connections);
  std::printf("listener check with a stranger median %.1f us (a localhost page's check, another program on [::1] "
              "on the server's port)\n",
              beside);
  return 0;
}
