// korvi_bench_ipc [--rounds N] [--log FILE] KORVI_PROGRAM BARE_PROGRAM
// Runs the programs of the command-channel benchmark in turn, N rounds (the order rotates
// every round), each timing its channel in its own page, and prints every round and the
// figures over the rounds:
//   korvi     the shell's page API, access check and dispatcher (KORVI_PROGRAM)
//   bare      a bare script-message echo (BARE_PROGRAM)
//   bare+api  korvi's page API script on the bare channel (BARE_PROGRAM page-api), which
//             splits korvi's extra cost into its page side and its native side
// The korvi and bare+api pages also time the bare echo in turn with their own channel, in
// the same page: those pairs are free of the noise between programs and runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/driver.h"

namespace {

using korvi::bench::fixed;
using Json = nlohmann::json;

constexpr double kGoal = 0.9;
const char* const kFigures[] = {"calls_per_s", "median_us", "p90_us", "pipelined_calls_per_s"};

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::map<std::string, std::vector<double>> figures;

  double median(const char* key) const { return korvi::bench::median(figures.at(key)); }
  double best(const char* key) const {
    const auto& values = figures.at(key);
    return *std::max_element(values.begin(), values.end());
  }
};

void print_row(const std::string& name, double calls, double median_us, double p90_us, double pipelined,
               const std::string& note) {
  std::printf("  %-9s %9s %10s %8s %12s%s\n", name.c_str(), fixed(calls, 0).c_str(), fixed(median_us, 1).c_str(),
              fixed(p90_us, 1).c_str(), fixed(pipelined, 0).c_str(), note.c_str());
}

bool measure(Program& program, const std::string& log) {
  auto run = korvi::bench::run_for_line(program.argv, {}, std::chrono::seconds(120), log);
  if (!run.line) {
    std::fprintf(stderr, "%s: %s (see %s)\n", program.name.c_str(), run.failure.c_str(), log.c_str());
    return false;
  }
  Json report = Json::parse(*run.line, nullptr, false);
  if (!report.is_object() || report.contains("error") || report.value("channel", "") != program.name) {
    std::fprintf(stderr, "%s: unexpected report: %s\n", program.name.c_str(), run.line->c_str());
    return false;
  }
  if (report.value("wrong_replies", 0) != 0) {
    std::fprintf(stderr, "%s: %d calls got a wrong reply\n", program.name.c_str(), report.value("wrong_replies", 0));
    return false;
  }
  for (const char* key : kFigures) {
    if (!report.contains(key) || !report[key].is_number()) {
      std::fprintf(stderr, "%s: the report lacks %s: %s\n", program.name.c_str(), key, run.line->c_str());
      return false;
    }
    program.figures[key].push_back(report[key].get<double>());
    // The echo timed in the same page, in turn with the page API (bare+api).
    std::string raw = std::string("raw_") + key;
    if (report.contains(raw) && report[raw].is_number()) program.figures[raw].push_back(report[raw].get<double>());
  }
  print_row(program.name, report["calls_per_s"], report["median_us"], report["p90_us"],
            report["pipelined_calls_per_s"], "   (timer step " + fixed(report.value("timer_step_us", 0.0), 0) + " us)");
  if (report.contains("raw_calls_per_s")) {
    print_row("  its echo", report.value("raw_calls_per_s", 0.0), report.value("raw_median_us", 0.0),
              report.value("raw_p90_us", 0.0), report.value("raw_pipelined_calls_per_s", 0.0), "");
  }
  std::fflush(stdout);
  return true;
}

// Figure `key` of `p`, one a round.
const std::vector<double>& per_round(const Program& p, const std::string& key) { return p.figures.at(key); }

// The median over rounds of the time per call that `key` of `p` takes beyond `base` of
// `q`: for sequential calls the extra round trip, for pipelined ones the busiest stage's.
double extra_us(const Program& p, const std::string& key, const Program& q, const std::string& base) {
  const auto &slower = per_round(p, key), &faster = per_round(q, base);
  std::vector<double> extra;
  for (std::size_t i = 0; i < slower.size() && i < faster.size(); ++i) extra.push_back(1e6 / slower[i] - 1e6 / faster[i]);
  return korvi::bench::median(extra);
}

void summarise(const Program& korvi, const Program& bare, const Program& bare_api) {
  using korvi::bench::median_ratio;
  const std::string seq = "calls_per_s", pipe = "pipelined_calls_per_s";
  double share = korvi.median("calls_per_s") / bare.median("calls_per_s");
  std::printf("korvi/bare sequential calls/s: %s of the medians, %s paired by round, %s of the best rounds\n",
              fixed(share, 3).c_str(), fixed(median_ratio(per_round(korvi, seq), per_round(bare, seq)), 3).c_str(),
              fixed(korvi.best("calls_per_s") / bare.best("calls_per_s"), 3).c_str());
  std::printf("korvi/bare pipelined calls/s:  %s of the medians, %s paired by round\n",
              fixed(korvi.median("pipelined_calls_per_s") / bare.median("pipelined_calls_per_s"), 3).c_str(),
              fixed(median_ratio(per_round(korvi, pipe), per_round(bare, pipe)), 3).c_str());
  std::printf("korvi/bare median latency:     %s\n",
              fixed(korvi.median("median_us") / bare.median("median_us"), 3).c_str());
  std::printf("korvi/echo in the same page, paired by round: sequential calls/s %s, pipelined %s\n",
              fixed(median_ratio(per_round(korvi, seq), per_round(korvi, "raw_" + seq)), 3).c_str(),
              fixed(median_ratio(per_round(korvi, pipe), per_round(korvi, "raw_" + pipe)), 3).c_str());

  double all_seq = extra_us(korvi, seq, korvi, "raw_" + seq);
  double all_pipe = extra_us(korvi, pipe, korvi, "raw_" + pipe);
  double page_seq = extra_us(bare_api, seq, bare_api, "raw_" + seq);
  double page_pipe = extra_us(bare_api, pipe, bare_api, "raw_" + pipe);
  std::printf("extra time per call over the echo in the same page, median over rounds (us):\n");
  std::printf("                                            sequential  pipelined\n");
  std::printf("  korvi (page API + native side)            %10s %10s\n", fixed(all_seq, 1).c_str(),
              fixed(all_pipe, 1).c_str());
  std::printf("  page API on a constant reply (bare+api)   %10s %10s\n", fixed(page_seq, 1).c_str(),
              fixed(page_pipe, 1).c_str());
  std::printf("  native side: the difference               %10s %10s\n", fixed(all_seq - page_seq, 1).c_str(),
              fixed(all_pipe - page_pipe, 1).c_str());
  std::printf("goal: korvi sequential calls/s >= %s x bare (medians): %s\n", fixed(kGoal, 2).c_str(),
              share >= kGoal ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  auto args = korvi::bench::parse_driver_args(argc, argv, "--rounds", 8, "ipc-stderr.log", 2,
                                              "korvi_bench_ipc [--rounds N] [--log FILE] KORVI_PROGRAM BARE_PROGRAM");
  if (!args) return 2;
  const int rounds = args->count;
  const std::string& log = args->log;
  const auto& positional = args->positional;
  std::vector<Program> programs = {
      {"korvi", {positional[0]}, {}}, {"bare", {positional[1]}, {}}, {"bare+api", {positional[1], "page-api"}, {}}};
  const Program& korvi = programs[0];
  const Program& bare = programs[1];
  const Program& bare_api = programs[2];

  std::printf("sequential: calls/s with one call in flight; latency median and p90 of 100 batch means\n");
  std::printf("of 100 calls each; pipelined: calls/s with 16 calls in flight\n");
  std::printf("  %-9s %9s %10s %8s %12s\n", "", "calls/s", "median us", "p90 us", "pipelined/s");
  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d\n", round + 1);
    for (std::size_t k = 0; k < programs.size(); ++k) {
      if (!measure(programs[(k + std::size_t(round)) % programs.size()], log)) return 1;
    }
  }

  std::printf("median over %d rounds\n", rounds);
  for (const auto& p : programs) {
    print_row(p.name, p.median("calls_per_s"), p.median("median_us"), p.median("p90_us"),
              p.median("pipelined_calls_per_s"), "");
  }
  std::printf("best round\n");
  for (const auto& p : programs) {
    std::printf("  %-9s %9s %10s %8s %12s\n", p.name.c_str(), fixed(p.best("calls_per_s"), 0).c_str(), "", "",
                fixed(p.best("pipelined_calls_per_s"), 0).c_str());
  }
  summarise(korvi, bare, bare_api);
  return 0;
}
