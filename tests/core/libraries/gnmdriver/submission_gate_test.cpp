#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/submission_gate.h"

namespace Libraries::GnmDriver {
namespace {

constexpr auto Idle = [] { return true; };

TEST(SubmissionGate, WaitersPassOnceTheGpuIsIdle) {
    SubmissionGate gate;
    gate.WaitWhileLocked(); // open: passes at once
    gate.Lock();
    EXPECT_TRUE(gate.Locked());
    std::atomic<bool> passed{false};
    std::thread game{[&] {
        gate.WaitWhileLocked();
        passed = true;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_FALSE(passed);
    // A signal that finds the GPU busy again leaves the waiter waiting.
    gate.OpenIfIdle([] { return false; });
    EXPECT_TRUE(gate.Locked());
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
    EXPECT_FALSE(passed);
    gate.OpenIfIdle(Idle);
    game.join();
    EXPECT_TRUE(passed);
    EXPECT_FALSE(gate.Locked());
}

// Frames end on one thread while the GPU's idle signal opens the gate on another and the game
// polls it on a third; the thread sanitizer build of this test shows the flag is shared safely.
TEST(SubmissionGate, PolledWhileFramesEnd) {
    SubmissionGate gate;
    std::atomic<bool> stop{false};
    std::thread gpu{[&] {
        while (!stop) {
            gate.OpenIfIdle(Idle);
            std::this_thread::yield();
        }
    }};
    std::atomic<int> polls{0};
    std::thread poller{[&] {
        while (!stop) {
            polls += gate.Locked() ? 1 : 0;
        }
    }};
    for (int frame = 0; frame < 2000; ++frame) {
        gate.WaitWhileLocked();
        gate.Lock();
    }
    stop = true;
    gpu.join();
    poller.join();
    gate.OpenIfIdle(Idle);
    EXPECT_FALSE(gate.Locked());
}

} // namespace
} // namespace Libraries::GnmDriver
