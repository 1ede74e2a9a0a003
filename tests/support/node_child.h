// Helpers for tests that run small Node.js scripts: the system's node, and the JSON a script
// writes to a report file (each script writes it to a temporary name and renames it, so the
// file is whole once it exists).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/os/process.h"

namespace korvi::testing {

inline std::filesystem::path system_node() {
  platform::os::Command which;
  which.program = "/bin/sh";
  which.args = {"-c", "command -v node"};
  auto run = platform::os::run_and_capture(which);
  std::string path = run ? run->stdout_bytes : std::string();
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// The file's JSON once it exists (waiting up to 10 seconds); a discarded value otherwise.
inline nlohmann::json json_when_written(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace korvi::testing
