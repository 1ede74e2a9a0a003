// korvi_bench_startup [--runs N] [--log FILE] PROBE KORVI KORVI_ALONE BARE
// Starts KORVI (as built: node and payload beside it, so its boot runs the unpacker and the
// server while the start page loads), KORVI_ALONE (the same program copied where no runtime
// lies beside it, so its boot ends at once) and BARE in turn, N times each (the order turns
// every round so that drift and caches favour none), and times each from just before its
// exec to the first finished load of korvi://localhost/index.html, as the GTK module PROBE
// reports it. One start of each comes first and is not counted: it fills the file cache
// (and lets KORVI's unpacker put the runtime in place, as after a first start).
#include <algorithm>
#include <cmath>
#include <limits>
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
  // Starts that went on to the server before the start page had finished, started again;
  // after kAttempts of them the round has no figure.
  int overtaken = 0;
};

constexpr int kAttempts = 5;
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

std::vector<double> measured(const std::vector<double>& values) {
  std::vector<double> kept;
  for (double value : values) {
    if (!std::isnan(value)) kept.push_back(value);
  }
  return kept;
}

// One start: milliseconds from exec to the first finished load, or a negative value on
// failure. `start_page` says whether that load was the start page: on a busy machine the
// boot may take the web view to its server before the start page has finished.
double start_once(const std::string& probe, const Program& program, const std::string& log, bool& start_page) {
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
  // The server's page, or the start page's load called off by it (no address yet).
  start_page = uri == kStartPage;
  return double(finished - run.started_ns) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = korvi::bench::parse_driver_args(argc, argv, "--runs", 15, "startup-stderr.log", 4,
                                              "korvi_bench_startup [--runs N] [--log FILE] PROBE KORVI KORVI_ALONE BARE");
  if (!args) return 2;
  const int runs = args->count;
  const std::string& log = args->log;
  const auto& positional = args->positional;
  const std::string& probe = positional[0];
  std::vector<Program> programs = {
      {"korvi", positional[1], {}}, {"no-runtime", positional[2], {}}, {"bare", positional[3], {}}};
  const std::size_t count = programs.size();
  const Program& bare_program = programs.back();

  for (auto& program : programs) {
    // Any page will do: a first start also unpacks the runtime.
    bool start_page = false;
    if (start_once(probe, program, log, start_page) < 0) return 1;
  }
  std::printf("exec to start page loaded, ms (%d runs each, interleaved)\n", runs);
  std::printf("korvi: as built, runtime beside it; no-runtime: a copy with nothing beside it\n");
  std::printf("%4s", "run");
  for (const auto& program : programs) std::printf(" %10s", program.name.c_str());
  std::printf("\n");
  for (int round = 0; round < runs; ++round) {
    std::vector<double> figures(count);
    for (std::size_t k = 0; k < count; ++k) {
      // Each program takes each place in the order equally often.
      std::size_t which = (k + std::size_t(round)) % count;
      bool start_page = false;
      for (int attempt = 0; attempt < kAttempts && !start_page; ++attempt) {
        figures[which] = start_once(probe, programs[which], log, start_page);
        if (figures[which] < 0) return 1;
        if (!start_page) ++programs[which].overtaken;
      }
      // A round without a figure keeps its place, so that pairing by round still holds.
      if (!start_page) figures[which] = kMissing;
      programs[which].ms.push_back(figures[which]);
    }
    std::printf("%4d", round + 1);
    for (double figure : figures) std::printf(" %10s", std::isnan(figure) ? "-" : fixed(figure, 1).c_str());
    std::printf("\n");
    std::fflush(stdout);
  }
  const double bare = korvi::bench::median(measured(bare_program.ms));
  bool met = true;
  for (const auto& program : programs) {
    const auto figures = measured(program.ms);
    if (figures.empty()) {
      std::printf("%-10s no start page load measured\n", program.name.c_str());
      met = false;
    } else {
      const double median = korvi::bench::median(figures);
      std::printf("%-10s median %7s ms, fastest %7s ms", program.name.c_str(), fixed(median, 1).c_str(),
                  fixed(*std::min_element(figures.begin(), figures.end()), 1).c_str());
      if (&program != &bare_program) {
        const double ratio = median / bare;
        std::vector<double> a, b;
        for (std::size_t i = 0; i < program.ms.size(); ++i) {
          if (!std::isnan(program.ms[i]) && !std::isnan(bare_program.ms[i])) {
            a.push_back(program.ms[i]);
            b.push_back(bare_program.ms[i]);
          }
        }
        std::printf(", /bare: %s of the medians, %s paired by round", fixed(ratio, 3).c_str(),
                    fixed(korvi::bench::median_ratio(a, b), 3).c_str());
        met = met && ratio <= kGoal;
      }
    }
    std::printf("\n");
    if (program.overtaken > 0) {
      std::printf("%-10s %d starts left the start page before it had finished loading: started again, "
                  "%d rounds without a figure\n",
                  program.name.c_str(), program.overtaken, int(program.ms.size() - figures.size()));
    }
  }
  std::printf("goal: korvi/bare and no-runtime/bare of the medians <= %s: %s\n", fixed(kGoal, 2).c_str(),
              met ? "met" : "MISSED");
  return 0;
}
