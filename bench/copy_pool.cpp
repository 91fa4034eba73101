// Copying 64 MiB of memory in 64 KiB pieces through the copy pool, against one thread doing
// the same copies with memcpy. Runs once with 2 pool threads and once with one per core the
// affinity mask allows; the "speedup" counter is the single-thread time over the pool time.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/thread.h"
#include "gpu/shim/base/copy_pool.h"

namespace {

// Compares copying 64 MiB in 1,024 pieces through the copy pool with the same copies on one
// thread. main forks a child process for each thread count, passes the count in the environment
// and waits for the child before starting the next. In a child, the benchmark first times the
// single-thread copy, then queues, flushes and awaits the pieces in each iteration, over the same
// two buffers.
constexpr u64 kTotal = 64ull << 20;
constexpr u64 kPiece = 64ull << 10;

struct Buffers {
    // Filling both vectors writes to their pages up front, so first-touch page faults stay out of
    // the timed copies.
    std::vector<u8> source = std::vector<u8>(kTotal, 0x5A);
    std::vector<u8> destination = std::vector<u8>(kTotal, 0);
};

Buffers& GetBuffers() {
    static Buffers buffers;
    return buffers;
}

// Called by the pool for a queued piece. Here guest_address holds an ordinary host address, taken
// from the source buffer below.
void CopyItem(const VelmoraCopy::Item& item) {
    std::memcpy(item.host_pointer, reinterpret_cast<const void*>(item.guest_address), item.size);
}

double SingleThreadSeconds() {
    auto& b = GetBuffers();
    const auto start = std::chrono::steady_clock::now();
    for (u64 offset = 0; offset < kTotal; offset += kPiece) {
        std::memcpy(b.destination.data() + offset, b.source.data() + offset, kPiece);
    }
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PoolCopy64MiB(benchmark::State& state) {
    auto& b = GetBuffers();
    double baseline = 0;
    // The mean of three runs serves as the baseline, taken before this process queues anything in
    // the pool.
    for (int i = 0; i < 3; ++i) {
        baseline += SingleThreadSeconds();
    }
    baseline /= 3;
    double pool_total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (u64 offset = 0; offset < kTotal; offset += kPiece) {
            VelmoraCopy::QueueCopy(VelmoraCopy::Item{
                CopyItem, nullptr, reinterpret_cast<u64>(b.source.data() + offset),
                b.destination.data() + offset, kPiece, nullptr});
        }
        // The last pieces may still sit in a batch, so the flush comes before the wait, and the
        // clock is read after both.
        VelmoraCopy::FlushBatch();
        VelmoraCopy::WaitAsync();
        benchmark::ClobberMemory();
        pool_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["threads"] = VelmoraCopy::ThreadCount();
    // Mean single-thread time over mean pool time: 12 ms against 4 ms gives 3.
    state.counters["speedup"] = baseline / (pool_total / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PoolCopy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    const std::string all = std::to_string(Common::UsableCores());
    for (const std::string& threads : {std::string{"2"}, all}) {
        const pid_t child = fork();
        if (child == 0) {
            // Set in the child before any pool call, so each count gets a process with a fresh
            // pool.
            setenv("VELMORA_COPY_THREADS", threads.c_str(), 1);
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            // Leaves here so that the child does not go on with the parent's loop and fork again.
            std::exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child that was killed by a signal or returned an error ends the whole run, and a
        // remaining thread count is not tried.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return 1;
        }
    }
    return 0;
}
