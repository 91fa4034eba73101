/*
 * Runs a body on a host thread that first attaches itself to the runtime, if the runtime offers
 * that. Run and the destructor end an earlier thread the same way: they request a stop, then call
 * Join, which detaches when the caller is that thread. A body that ignores its stop token
 * therefore holds up whoever joins it.
 */
#include "core/libraries/kernel/thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "gpu/shim/base/runtime_imports.h"

namespace Libraries::Kernel {

namespace {
constexpr int kDoneChecks = 5000;
std::atomic<int> g_failing_starts{0};
} // namespace

void Thread::FailStartsForTest(int count) {
    g_failing_starts.store(count);
}

Thread::~Thread() {
    if (thread.joinable()) {
        thread.request_stop();
        Join();
    }
}

void Thread::Run(std::function<void(std::stop_token)> body) {
    // A failed exchange reloads left. With a count of 2, two calls throw, leaving 1 and then 0,
    // before any earlier thread is touched.
    for (int left = g_failing_starts.load(); left > 0;) {
        if (g_failing_starts.compare_exchange_weak(left, left - 1)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        }
    }
    if (thread.joinable()) {
        thread.request_stop();
        Join();
    }
    // Each run gets its own flag, co-owned by the lambda, so a detached thread can still set it
    // after this object is gone.
    done = std::make_shared<std::atomic<bool>>(false);
    thread = std::jthread{[body = std::move(body), done = done](std::stop_token stop) {
        if (const auto attach = VelmoraRuntime::Get().thread_attach_host) {
            attach("velmoraport:hle");
        }
        body(stop);
        done->store(true);
    }};
}

void Thread::Join() {
    if (!thread.joinable()) {
        return;
    }
    const bool own = thread.get_id() == std::this_thread::get_id();
    try {
        if (own) {
            thread.detach();
        } else {
            thread.join();
        }
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n",
                     error.what());
        if (!own) {
            // Bounded wait: 5000 checks of at least 1 ms, so five seconds or a little more.
            for (int i = 0; i < kDoneChecks && !done->load(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (thread.joinable()) {
            thread.detach();
        }
    }
}

} // namespace Libraries::Kernel
