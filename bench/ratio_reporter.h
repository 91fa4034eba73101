#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace Bench {

// Minimum, median and maximum of per-repetition figures; empty when nothing was measured.
struct Spread {
    std::vector<double> values;

    static Spread Of(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return Spread{std::move(values)};
    }
    bool Valid() const {
        return !values.empty();
    }
    double Min() const {
        return values.front();
    }
    double Max() const {
        return values.back();
    }
    double Median() const {
        const std::size_t n = values.size();
        return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }
    // "1.23" for one repetition, else "median 1.23 (min 1.10, max 1.40, 9 repetitions)", each
    // figure printed with the given format and suffix.
    std::string Text(const char* format = "%.2f", const char* suffix = "") const {
        const auto one = [&](double value) {
            char buffer[64];
            std::snprintf(buffer, sizeof(buffer), format, value);
            return std::string{buffer} + suffix;
        };
        if (values.size() == 1) {
            return one(values.front());
        }
        return "median " + one(Median()) + " (min " + one(Min()) + ", max " + one(Max()) + ", " +
               std::to_string(values.size()) + " repetitions)";
    }
};

// Pairs repetition i of a with repetition i of b; empty when either did not run.
inline Spread RatioOf(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (b[i] <= 0) {
            return {};
        }
        ratios.push_back(a[i] / b[i]);
    }
    return Spread::Of(std::move(ratios));
}

// Prints the console report and keeps each benchmark's real and CPU time of every repetition
// (aggregates are not kept), so that a program can end with the ratio of two of them.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
            cpu_times[run.benchmark_name()].push_back(run.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Time of a over time of b, per repetition.
    Spread Ratio(const std::string& a, const std::string& b) const {
        return RatioIn(times, a, b);
    }
    Spread CpuRatio(const std::string& a, const std::string& b) const {
        return RatioIn(cpu_times, a, b);
    }
    Spread Time(const std::string& name) const {
        const auto found = times.find(name);
        return found == times.end() ? Spread{} : Spread::Of(found->second);
    }

    std::map<std::string, std::vector<double>> times;
    std::map<std::string, std::vector<double>> cpu_times;

private:
    static Spread RatioIn(const std::map<std::string, std::vector<double>>& map,
                          const std::string& a, const std::string& b) {
        const auto x = map.find(a);
        const auto y = map.find(b);
        if (x == map.end() || y == map.end()) {
            return {};
        }
        return RatioOf(x->second, y->second);
    }
};

} // namespace Bench
