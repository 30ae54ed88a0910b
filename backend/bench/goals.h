// The goals of a benchmark program, judged from the figures of the run itself.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace praxalo::bench {

// Keeps the figures of the run for the goals: a repeated benchmark by its median,
// any other by its one run; counters as "benchmark.counter".
class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool repeated = run.repetitions > 1;
      if (repeated ? run.run_type != Run::RT_Aggregate || run.aggregate_name != "median"
                   : run.run_type != Run::RT_Iteration)
        continue;
      const std::string& name = run.run_name.function_name;
      seconds[name] = run.GetAdjustedRealTime();
      for (const auto& [key, counter] : run.counters) counters[name + "." + key] = counter.value;
    }
  }
  std::map<std::string, double> seconds, counters;
};

// Starts Google Benchmark with the repetitions of different benchmarks interleaved,
// unless the command line says otherwise (a later flag wins). False when the command
// line holds an argument it does not know.
inline bool initialize(int argc, char** argv) {
  static std::vector<char*> args;
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.assign(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// Prints one goal and whether this run met it.
inline bool goal(const char* what, double value, double limit, const char* unit) {
  const bool met = value < limit;
  std::printf("%-62s %10.3f %s (goal: below %.3f) %s\n", what, value, unit, limit, met ? "met" : "MISSED");
  return met;
}

}  // namespace praxalo::bench
