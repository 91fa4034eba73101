#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace Bench {

// Prints the console report and keeps each benchmark's real and CPU time, so that a program can
// end with the ratio of two of them.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
            cpu_times[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Time of a over time of b; negative when either did not run.
    double Ratio(const std::string& a, const std::string& b) const {
        return RatioIn(times, a, b);
    }
    double CpuRatio(const std::string& a, const std::string& b) const {
        return RatioIn(cpu_times, a, b);
    }

    std::map<std::string, double> times;
    std::map<std::string, double> cpu_times;

private:
    static double RatioIn(const std::map<std::string, double>& map, const std::string& a,
                          const std::string& b) {
        const auto x = map.find(a);
        const auto y = map.find(b);
        if (x == map.end() || y == map.end() || y->second <= 0) {
            return -1;
        }
        return x->second / y->second;
    }
};

} // namespace Bench
