/*
 * Polls a text file about four times a second and publishes the number in it as the mask of
 * disabled optimizations. One background thread does this, started at most once and only when the
 * switch names a file.
 */
#include "runtime/core/toggle.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <time.h>

#include "common/regular_file.h"
#include "common/switches.h"
#include "runtime/core/memory.h"

namespace {

pthread_t watcher;
bool watcher_started = false;
std::mutex watcher_lock; // guards watcher_started

void* toggle_watcher(void* argument) {
    // The pointer is kept for as long as the loop runs, which has no exit, so the string must
    // outlive the thread.
    const char* path = static_cast<const char*>(argument);
    // Makes the first pass publish even a zero mask, which would otherwise equal last.
    bool published = false;
    u64 last = 0;
    for (;;) {
        const u64 value = toggle_read_mask(path);
        if (!published || value != last) {
            __atomic_store_n(&runtime_disabled_optimizations, value, __ATOMIC_RELEASE);
            std::printf("Runtime: disabled optimizations mask=%llu\n", static_cast<unsigned long long>(value));
            last = value;
            published = true;
        }
        const timespec pause{0, 250'000'000};
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

} // namespace

u64 toggle_read_mask(const char* path) {
    // Only a regular file: the watcher must never block on a FIFO.
    Common::FS::OpenResult opened;
    std::FILE* file = Common::FS::OpenRegularFile(path, &opened);
    if (file == nullptr) {
        return 0;
    }
    unsigned long long value = 0;
    // Reads decimal only: "6" gives 6, "0x10" gives 0. Empty or non-numeric text also means
    // nothing is disabled.
    if (std::fscanf(file, "%llu", &value) != 1) {
        value = 0;
    }
    std::fclose(file);
    return value;
}

void toggle_start_watcher() {
    const char* path = Common::Switches::Text("VELMORA_TOGGLE_FILE");
    if (path == nullptr) {
        return;
    }
    std::lock_guard guard{watcher_lock};
    if (watcher_started) {
        return;
    }
    if (pthread_create(&watcher, nullptr, toggle_watcher, const_cast<char*>(path)) == 0) {
        // Set only on success, so a later call can retry after a failed create.
        watcher_started = true;
    }
}
