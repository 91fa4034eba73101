#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace Bench {

// Prints the console report and keeps each benchmark's real time, so that a program can end
// with the ratio of two of them.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Time of a over time of b; negative when either did not run.
    double Ratio(const std::string& a, const std::string& b) const {
        const auto x = times.find(a);
        const auto y = times.find(b);
        if (x == times.end() || y == times.end() || y->second <= 0) {
            return -1;
        }
        return x->second / y->second;
    }

    std::map<std::string, double> times;
};

} // namespace Bench
