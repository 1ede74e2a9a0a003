// URLs parsed per second, over the Web Platform Tests' URL inputs and a list of URLs that
// this application meets. Usage: url_bench [--seconds S] URLTESTDATA.json APP_URLS.txt
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/url/url.h"

namespace {

namespace url = korvi::platform::url;

// One parse case: `text` is parsed alone, or against `base` when there is one; `valid` is false
// for entries marked "failure", so the valid set holds only inputs expected to parse.
struct Input {
  std::string text;
  std::optional<std::string> base;
  bool valid = true;
};

// Reads the whole file as bytes into one string; nullopt when it cannot be opened.
std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inputs of urltestdata.json, each with its base, as the URL constructor receives them.
std::optional<std::vector<Input>> wpt_inputs(const char* path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value instead of throwing, which the
  // next line turns into nullopt.
  const nlohmann::json table = nlohmann::json::parse(*text, nullptr, false);
  if (table.is_discarded() || !table.is_array()) return std::nullopt;
  std::vector<Input> inputs;
  for (const nlohmann::json& entry : table) {
    if (!entry.is_object()) continue;
    Input input;
    input.text = entry.at("input").get<std::string>();
    // A non-string base (null) leaves `base` empty, so the input is parsed on its own.
    if (entry.at("base").is_string()) input.base = entry["base"].get<std::string>();
    input.valid = !entry.value("failure", false);
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// Each non-empty line is one input, with no base, counted as valid.
std::optional<std::vector<Input>> line_inputs(const char* path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  std::vector<Input> inputs;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) inputs.push_back(Input{line, std::nullopt, true});
  }
  return inputs;
}

// Parses the whole list again and again for at least `seconds`; returns URLs per second.
double measure(const std::vector<Input>& inputs, double seconds, std::size_t& sink) {
  using Clock = std::chrono::steady_clock;
  // `sink` counts successful parses so the work cannot be optimised away and main can tell that
  // something parsed. With a base, the base is parsed again every time and is part of the measured
  // cost.
  const auto run_once = [&] {
    for (const Input& input : inputs) {
      if (input.base) {
        auto base = url::parse(*input.base);
        if (base) sink += url::parse(input.text, *base).has_value();
      } else {
        sink += url::parse(input.text).has_value();
      }
    }
  };
  // The warm-up round is not timed.
  run_once();  // warm-up
  std::size_t rounds = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  // The do-while runs at least one timed round, even when `seconds` is zero, as std::atof gives
  // for unreadable text.
  do {
    run_once();
    ++rounds;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  // Every input counts once per round, whether it parsed or not: for example, 1000 inputs over 250
  // rounds in 1.02 s give about 245098 URLs per second.
  return static_cast<double>(rounds * inputs.size()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  int arg = 1;
  // --seconds is recognised only as the first argument.
  if (argc > 2 && std::string(argv[1]) == "--seconds") {
    seconds = std::atof(argv[2]);
    arg = 3;
  }
  if (argc - arg != 2) {
    std::cerr << "usage: url_bench [--seconds S] URLTESTDATA.json APP_URLS.txt\n";
    return 2;
  }
  auto wpt = wpt_inputs(argv[arg]);
  auto app = line_inputs(argv[arg + 1]);
  if (!wpt || !app) {
    std::cerr << "url_bench: cannot read " << (!wpt ? argv[arg] : argv[arg + 1]) << "\n";
    return 2;
  }
  std::vector<Input> wpt_valid;
  for (const Input& input : *wpt) {
    if (input.valid) wpt_valid.push_back(input);
  }
  std::size_t sink = 0;
  const struct {
    const char* name;
    const std::vector<Input>* inputs;
  } sets[] = {{"wpt-all", &*wpt}, {"wpt-valid", &wpt_valid}, {"app", &*app}};
  for (const auto& set : sets) {
    const double rate = measure(*set.inputs, seconds, sink);
    // Prints the set's name, its input count and its URLs per second.
    std::printf("%s %zu %.0f\n", set.name, set.inputs->size(), rate);
  }
  // Exits with 1 when not one parse succeeded in any set.
  return sink == 0 ? 1 : 0;
}
