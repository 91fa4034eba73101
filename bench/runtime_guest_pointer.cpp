// A game locks mutexes in its static data thousands of times a frame, and every lock and unlock
// checks the mutex variable first. The check must come from the runtime's records, not from the
// kernel: compare a checked lock and unlock of a mutex in the image's data against the same host
// lock without the check, and against a mutex in memory nothing records (the kernel is asked).
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "runtime/core/boot_image.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/mutex.h"

namespace {

constexpr u64 kPage = 0x1000;

// An image of code, read-only data and data with its final protections, as the loader leaves it.
u64* image_mutex() {
    static u64* variable = [] {
        static BootImage b{};
        b.image_size = 3 * kPage;
        b.image = static_cast<u8*>(boot_allocate(b.image_size));
        b.segment_count = 3;
        b.segments = static_cast<BootSegment*>(std::calloc(3, sizeof(BootSegment)));
        if (b.image == nullptr || b.segments == nullptr) {
            std::abort();
        }
        b.segments[0] = {0, kPage, segment_read | segment_execute};
        b.segments[1] = {kPage, kPage, segment_read};
        b.segments[2] = {2 * kPage, kPage, segment_read | segment_write};
        if (boot_protect(&b, kPage, nullptr, 0) != nullptr) {
            std::abort();
        }
        return reinterpret_cast<u64*>(b.image + 2 * kPage + 64);
    }();
    return variable;
}

// A page of host memory outside every record.
u64* unrecorded_mutex() {
    static u64* variable = [] {
        void* page = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            std::abort();
        }
        return static_cast<u64*>(page) + 8;
    }();
    return variable;
}

void LockUnlock(benchmark::State& state, u64* variable) {
    if (mutex::mutex_lock(variable) != 0 || mutex::mutex_unlock(variable) != 0) {
        state.SkipWithError("the mutex does not lock");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(mutex::mutex_lock(variable));
        benchmark::DoNotOptimize(mutex::mutex_unlock(variable));
    }
}

void BM_CheckedImageLock(benchmark::State& state) {
    LockUnlock(state, image_mutex());
}
BENCHMARK(BM_CheckedImageLock);

void BM_CheckedUnrecordedLock(benchmark::State& state) {
    LockUnlock(state, unrecorded_mutex());
}
BENCHMARK(BM_CheckedUnrecordedLock);

// The host mutex the image's variable names, locked without the check.
void BM_UncheckedImageLock(benchmark::State& state) {
    u64* variable = image_mutex();
    mutex::mutex_lock(variable);
    mutex::mutex_unlock(variable);
    auto* host = reinterpret_cast<pthread_mutex_t*>(*variable);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pthread_mutex_lock(host));
        benchmark::DoNotOptimize(pthread_mutex_unlock(host));
    }
}
BENCHMARK(BM_UncheckedImageLock);

// Each thread locks and unlocks its own mutex in the image's data, so nothing is contended: the
// cost per pair should not grow with the number of threads.
void BM_OwnImageLock(benchmark::State& state) {
    u64* variable = image_mutex() - 8 + 8 * state.thread_index(); // 64 bytes apart in one page
    LockUnlock(state, variable);
}
BENCHMARK(BM_OwnImageLock)->Threads(1)->Threads(8)->Threads(64);

void BM_ImageWriteCheck(benchmark::State& state) {
    u64* variable = image_mutex();
    for (auto _ : state) {
        benchmark::DoNotOptimize(guest_writes(variable));
    }
}
BENCHMARK(BM_ImageWriteCheck);

void BM_ImagePlainLoad(benchmark::State& state) {
    u64* variable = image_mutex();
    for (auto _ : state) {
        benchmark::DoNotOptimize(__atomic_load_n(variable, __ATOMIC_ACQUIRE));
    }
}
BENCHMARK(BM_ImagePlainLoad);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto print = [&](const char* what, const char* a, const char* b) {
        if (const auto ratio = reporter.Ratio(a, b); ratio.Valid()) {
            std::printf("%s: %s\n", what, ratio.Text("%.2f", "x").c_str());
        }
    };
    print("checked / unchecked lock+unlock of an image mutex", "BM_CheckedImageLock",
          "BM_UncheckedImageLock");
    print("unrecorded memory / image, checked lock+unlock", "BM_CheckedUnrecordedLock",
          "BM_CheckedImageLock");
    print("image write check / plain load", "BM_ImageWriteCheck", "BM_ImagePlainLoad");
    const auto print_cpu = [&](const char* what, const char* a, const char* b) {
        if (const auto ratio = reporter.CpuRatio(a, b); ratio.Valid()) {
            std::printf("%s: %s\n", what, ratio.Text("%.2f", "x").c_str());
        }
    };
    print_cpu("own mutex per thread, CPU per lock+unlock, 8 / 1 threads", "BM_OwnImageLock/threads:8",
              "BM_OwnImageLock/threads:1");
    print_cpu("own mutex per thread, CPU per lock+unlock, 64 / 1 threads", "BM_OwnImageLock/threads:64",
              "BM_OwnImageLock/threads:1");
    benchmark::Shutdown();
    return 0;
}
