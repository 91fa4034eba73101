#include <atomic>
#include <chrono>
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

} // namespace
