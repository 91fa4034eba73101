#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/libraries/kernel/kernel_service.h"

namespace {

using namespace std::chrono_literals;
using Libraries::Kernel::io_context;

bool WaitFor(const std::atomic<int>& counter, int value) {
    for (int i = 0; i < 2000 && counter.load() < value; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    return counter.load() >= value;
}

TEST(KernelService, RunsTimersAfterASignal) {
    Libraries::Kernel::StartKernelService();
    std::atomic<int> fired{0};
    boost::asio::steady_timer timer{io_context, 5ms};
    timer.async_wait([&](const boost::system::error_code&) { ++fired; });
    Libraries::Kernel::KernelSignalRequest();
    ASSERT_TRUE(WaitFor(fired, 1));

    // Requests made while the context is running are not lost: each handler schedules the
    // next one and signals from the service thread itself.
    std::atomic<int> chain{0};
    std::function<void()> step = [&] {
        if (++chain < 50) {
            boost::asio::post(io_context, step);
            Libraries::Kernel::KernelSignalRequest();
        }
    };
    boost::asio::post(io_context, step);
    Libraries::Kernel::KernelSignalRequest();
    EXPECT_TRUE(WaitFor(chain, 50));

    // A restart replaces the thread and keeps serving.
    Libraries::Kernel::StartKernelService();
    boost::asio::post(io_context, [&] { ++fired; });
    Libraries::Kernel::KernelSignalRequest();
    EXPECT_TRUE(WaitFor(fired, 2));
}

// A timer that rearms itself keeps the context busy; a stop still ends the run, and the
// restarted thread serves the timer on.
TEST(KernelService, RestartEndsARunThatNeverRunsOutOfWork) {
    Libraries::Kernel::StartKernelService();
    std::atomic<int> ticks{0};
    std::atomic<int> cancelled{0};
    bool stopping = false; // only touched on the service thread
    boost::asio::steady_timer timer{io_context};
    std::function<void(const boost::system::error_code&)> tick =
        [&](const boost::system::error_code& error) {
            if (error || stopping) {
                ++cancelled;
                return;
            }
            ++ticks;
            timer.expires_after(1ms);
            timer.async_wait(tick);
        };
    timer.expires_after(1ms);
    timer.async_wait(tick);
    Libraries::Kernel::KernelSignalRequest();
    ASSERT_TRUE(WaitFor(ticks, 3));

    auto restart = std::async(std::launch::async, [] { Libraries::Kernel::StartKernelService(); });
    ASSERT_EQ(restart.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(WaitFor(ticks, ticks.load() + 3));

    boost::asio::post(io_context, [&] {
        stopping = true;
        timer.cancel();
    });
    Libraries::Kernel::KernelSignalRequest();
    EXPECT_TRUE(WaitFor(cancelled, 1));
}

} // namespace
