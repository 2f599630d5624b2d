// A console reporter that also keeps the median real time of every repeated benchmark, so
// that a program can print the ratio of a measurement to its baseline at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
  }
  // By the run's full name ("Name/arg/repeats:5/real_time"), in the benchmark's time unit.
  std::map<std::string, double> medians;
};
