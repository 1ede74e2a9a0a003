#include "platform/os/posix/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvi::platform::os::posix {
namespace {

// The parent id from the text of /proc/<pid>/stat: "pid (comm) state ppid ...". The command
// name may hold spaces and parentheses, so the fields are counted from its last ')'.
bool parse_parent(std::string_view stat, pid_t& parent) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  // " S ppid"
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return false;
  rest.remove_prefix(3);
  const auto result = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  return result.ec == std::errc();
}

bool read_parent(pid_t pid, pid_t& parent) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 && parse_parent(std::string_view(buffer, static_cast<std::size_t>(n)), parent);
}

// (pid, parent pid) of every process visible in /proc.
std::vector<std::pair<pid_t, pid_t>> parent_links() {
  std::vector<std::pair<pid_t, pid_t>> links;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return links;
  while (const dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto result = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (result.ec != std::errc() || result.ptr != name.data() + name.size() || pid <= 0) continue;
    pid_t parent = 0;
    if (read_parent(pid, parent)) links.emplace_back(pid, parent);
  }
  ::closedir(dir);
  return links;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  const auto links = parent_links();
  // Parents may be listed after their children, so the scan repeats until nothing is added.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, parent] : links) {
      if (std::find(tree.begin(), tree.end(), parent) != tree.end() &&
          std::find(tree.begin(), tree.end(), pid) == tree.end()) {
        tree.push_back(pid);
        added = true;
      }
    }
  }
  return tree;
}

void kill_process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  ::kill(root, SIGSTOP);
  // A stopped process cannot complete a fork (a pending signal aborts it), so once a scan of
  // /proc finds no process of the tree that is not stopped yet, the tree is complete.
  for (bool grew = true; grew;) {
    grew = false;
    const auto links = parent_links();
    for (bool added = true; added;) {
      added = false;
      for (const auto& [pid, parent] : links) {
        if (tree.contains(parent) && !tree.contains(pid)) {
          ::kill(pid, SIGSTOP);
          tree.insert(pid);
          added = grew = true;
        }
      }
    }
  }
  for (const pid_t pid : tree) ::kill(pid, SIGKILL);
}

}  // namespace korvi::platform::os::posix
