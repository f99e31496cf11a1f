// Per-operation cost: every exported operation on its success path against
// the no-op driver stand-ins, and in the same run its floor, the same driver
// call(s) made directly from here. Both cross the PLT into a shared object,
// so an operation with one driver call makes two calls where its floor makes
// one: a ratio near 2 is the natural minimum.
//
// After the usual table the run prints a summary: ns per call of each
// operation, of its floor, their ratio and the ratio of the calls made. With
// repetitions (scripts/bench.sh asks for them) the summary takes the
// fastest repetition of each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "operations.h"

namespace {

template <typename Op>
void BM_operation(benchmark::State &state) {
    bench::Fixture f;
    Op::prepare(f);
    for (auto _ : state) benchmark::DoNotOptimize(Op::op(f));
}

template <typename Op>
void BM_floor(benchmark::State &state) {
    bench::Fixture f;
    Op::prepare(f);
    for (auto _ : state) benchmark::DoNotOptimize(Op::floor(f));
}

// The console table, then operation against floor for each operation.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal (a reporter of one's own does not follow
    // --benchmark_color).
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            // With repetitions the fastest of them stands for the name (the
            // figure that other load on the machine disturbs least); without,
            // the one run does.
            const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            if (run.run_type == Run::RT_Aggregate && !fastest) continue;
            const std::string name = run.run_name.function_name;
            if (fastest || !have_fastest_[name]) ns_[name] = run.GetAdjustedRealTime();
            if (fastest) have_fastest_[name] = true;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // An operation makes one call more than its floor (the host's call of
        // it): "calls" is the ratio of the calls made, (driver calls + 1) /
        // driver calls, or 1 for an operation whose floor is one empty call.
        // An out-of-order core overlaps calls, so a time ratio may fall below it.
        std::printf("\n%-32s %10s %10s %7s %7s\n", "operation", "ns/call", "floor ns", "ratio",
                    "calls");
        bench::for_each_operation([&](auto op) {
            using Op = decltype(op);
            const auto o = ns_.find(std::string("op/") + Op::name);
            const auto f = ns_.find(std::string("floor/") + Op::name);
            if (o == ns_.end() || f == ns_.end()) return;
            const double calls =
                Op::driver_calls == 0 ? 1.0 : (Op::driver_calls + 1.0) / Op::driver_calls;
            std::printf("%-32s %10.2f %10.2f %7.2f %7.2f\n", Op::name, o->second, f->second,
                        o->second / f->second, calls);
        });
        std::fflush(stdout);
    }

private:
    std::map<std::string, double> ns_;
    std::map<std::string, bool> have_fastest_;
};

double fastest_of(const std::vector<double> &values) {
    return *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char **argv) {
    bench::for_each_operation([](auto op) {
        using Op = decltype(op);
        benchmark::RegisterBenchmark((std::string("op/") + Op::name).c_str(), BM_operation<Op>)
            ->Unit(benchmark::kNanosecond)
            ->ComputeStatistics("min", fastest_of);
        benchmark::RegisterBenchmark((std::string("floor/") + Op::name).c_str(), BM_floor<Op>)
            ->Unit(benchmark::kNanosecond)
            ->ComputeStatistics("min", fastest_of);
    });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
