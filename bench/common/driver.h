// What the benchmark drivers share: starting a measured program under a clean slate and
// reading the one line it reports, and the statistics of the figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvi::bench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine.
std::int64_t monotonic_ns();

struct ChildRun {
  std::int64_t started_ns = 0;      // just before the program was forked and executed
  std::optional<std::string> line;  // its first line on standard output, without "\n"
  std::string failure;              // why there is no line
};

// Runs `argv` with `extra_env` added to the driver's environment, standard input from the
// null device and standard error appended to `log_path`, until its first line on standard
// output or `timeout`. Then kills the program with everything it started and waits until
// all of it is gone, so that no run overlaps the next. The driver becomes the subreaper of
// its descendants for this (call from a driver without other children).
ChildRun run_for_line(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                      std::chrono::milliseconds timeout, const std::string& log_path);

double median(std::vector<double> values);

// The median of a[i] / b[i]: figures of two programs taken in the same round, so that drift
// of the machine's load between rounds cancels out.
double median_ratio(const std::vector<double>& a, const std::vector<double>& b);

// A driver's command line: `count_flag` N (how many runs or rounds), --log FILE, and the
// positional arguments, of which there must be `positional`. Nothing, after a usage line
// on standard error, for anything else.
struct DriverArgs {
  int count = 0;
  std::string log;
  std::vector<std::string> positional;
};
std::optional<DriverArgs> parse_driver_args(int argc, char** argv, std::string_view count_flag, int default_count,
                                            std::string default_log, std::size_t positional, const char* usage);

// "12.3" with `digits` decimals.
std::string fixed(double value, int digits);

}  // namespace korvi::bench
