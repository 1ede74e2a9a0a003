// korvi_bench_startup [--runs N] [--log FILE] PROBE KORVI BARE
// Starts KORVI and BARE in turn, N times each (the order flips every round so that drift
// and caches favour neither), and times each from just before its exec to the first
// finished load of korvi://localhost/index.html, as the GTK module PROBE reports it. One
// start of each comes first and is not counted: it fills the file cache.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/driver.h"

namespace {

using korvi::bench::fixed;

constexpr std::string_view kStartPage = "korvi://localhost/index.html";
constexpr double kGoal = 1.05;

struct Program {
  std::string name;
  std::string path;
  std::vector<double> ms;
};

// One start: milliseconds from exec to the page's load, or a negative value on failure.
double start_once(const std::string& probe, const Program& program, const std::string& log) {
  auto run = korvi::bench::run_for_line({program.path}, {"GTK_MODULES=" + probe}, std::chrono::seconds(30), log);
  if (!run.line) {
    std::fprintf(stderr, "%s: %s (see %s)\n", program.name.c_str(), run.failure.c_str(), log.c_str());
    return -1;
  }
  // "load-finished <ns> <uri>"
  const std::string& line = *run.line;
  std::size_t first = line.find(' '), second = line.find(' ', first + 1);
  if (!line.starts_with("load-finished ") || second == std::string::npos) {
    std::fprintf(stderr, "%s: unexpected report: %s\n", program.name.c_str(), line.c_str());
    return -1;
  }
  long long finished = std::atoll(line.substr(first + 1, second - first - 1).c_str());
  std::string uri = line.substr(second + 1);
  if (uri != kStartPage) {
    std::fprintf(stderr, "%s: the first finished load was %s, not the start page\n", program.name.c_str(),
                 uri.c_str());
    return -1;
  }
  return double(finished - run.started_ns) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = korvi::bench::parse_driver_args(argc, argv, "--runs", 15, "startup-stderr.log", 3,
                                              "korvi_bench_startup [--runs N] [--log FILE] PROBE KORVI BARE");
  if (!args) return 2;
  const int runs = args->count;
  const std::string& log = args->log;
  const auto& positional = args->positional;
  const std::string& probe = positional[0];
  std::vector<Program> programs = {{"korvi", positional[1], {}}, {"bare", positional[2], {}}};

  for (auto& program : programs) {
    if (start_once(probe, program, log) < 0) return 1;
  }
  std::printf("exec to start page loaded, ms (%d runs each, interleaved)\n", runs);
  std::printf("%4s %10s %10s\n", "run", "korvi", "bare");
  for (int round = 0; round < runs; ++round) {
    double figures[2];
    for (int k = 0; k < 2; ++k) {
      int which = round % 2 == 0 ? k : 1 - k;
      figures[which] = start_once(probe, programs[which], log);
      if (figures[which] < 0) return 1;
      programs[which].ms.push_back(figures[which]);
    }
    std::printf("%4d %10s %10s\n", round + 1, fixed(figures[0], 1).c_str(), fixed(figures[1], 1).c_str());
    std::fflush(stdout);
  }
  double korvi = korvi::bench::median(programs[0].ms);
  double bare = korvi::bench::median(programs[1].ms);
  double ratio = korvi / bare;
  std::printf("median korvi %s ms, bare %s ms\n", fixed(korvi, 1).c_str(), fixed(bare, 1).c_str());
  std::printf("fastest korvi %s ms, bare %s ms\n",
              fixed(*std::min_element(programs[0].ms.begin(), programs[0].ms.end()), 1).c_str(),
              fixed(*std::min_element(programs[1].ms.begin(), programs[1].ms.end()), 1).c_str());
  std::printf("korvi/bare: %s of the medians, %s paired by round\n", fixed(ratio, 3).c_str(),
              fixed(korvi::bench::median_ratio(programs[0].ms, programs[1].ms), 3).c_str());
  std::printf("goal: korvi/bare of the medians <= %s: %s\n", fixed(kGoal, 2).c_str(), ratio <= kGoal ? "met" : "MISSED");
  return 0;
}
