// Reading the URL test tables (the Web Platform Tests' JSON files and our own extra cases)
// and checking one entry of them against the parser.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <iostream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvi::url_test {

// The directory of the Web Platform Tests' URL data.
std::filesystem::path wpt_dir();

// Parses a JSON test file. Escaped lone surrogates, which a browser turns into U+FFFD before
// the URL parser sees them, are read as U+FFFD. Fails the calling test when the file is
// missing or malformed, and then returns a null value.
nlohmann::json load_table(const std::filesystem::path& path);

// An entry of urltestdata.json's shape: what differs from the expectation, empty when the
// entry passes. The "searchParams" member is not checked (no URLSearchParams here).
std::vector<std::string> check_url_entry(const nlohmann::json& entry);

// An entry of toascii.json's or IdnaTestV2.json's shape, run as the host of
// "https://{input}/x".
std::vector<std::string> check_host_entry(const nlohmann::json& entry);

// Runs every object entry of a table through `check`, reports each failing entry as a test
// failure, and prints how many passed, failed and were skipped.
struct Tally {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
};
template <class Check, class Skip>
Tally run_table(const std::string& name, const nlohmann::json& table, Check check, Skip skip_reason) {
  Tally tally;
  std::map<std::string, int> skips;
  for (const nlohmann::json& entry : table) {
    if (!entry.is_object()) continue;  // comments
    const std::string reason = skip_reason(entry);
    if (!reason.empty()) {
      ++tally.skipped;
      ++skips[reason];
      continue;
    }
    const std::vector<std::string> problems = check(entry);
    if (problems.empty()) {
      ++tally.passed;
      continue;
    }
    ++tally.failed;
    std::string message = name + " entry " + entry.dump() + ":";
    for (const std::string& problem : problems) message += "\n  " + problem;
    ADD_FAILURE() << message;
  }
  std::cout << "[url data] " << name << ": " << tally.passed << " passed, " << tally.failed
            << " failed, " << tally.skipped << " skipped\n";
  for (const auto& [reason, count] : skips) std::cout << "[url data]   skipped " << count << ": " << reason << "\n";
  return tally;
}

}  // namespace korvi::url_test
