/*
 * Drives an interrupt controller through registration, signalling and removal, and judges it by
 * which handlers ran and what they still hold. Persistent handlers are keyed by interrupt and
 * owner address and stay until removed, while one-shot handlers wait in a queue and each signal
 * uses up one. Two tests do this from several threads at once, one removing handlers during
 * signals and one making the first use of the interrupts collide. The last test covers misuse,
 * which ends the process with code 23, so it runs in child processes.
 */
#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/platform.h"

// The ThreadSanitizer build names its suites apart so both binaries list distinct tests.
#ifndef IRQ_SUITE_PREFIX
#define IRQ_SUITE_PREFIX
#endif
// The ## operator pastes its operands unexpanded, so IRQ_CONCAT is needed as an outer step that
// expands IRQ_SUITE_PREFIX first; without it the macro's own name would end up in the suite name.
#define IRQ_CONCAT2(a, b) a##b
#define IRQ_CONCAT(a, b) IRQ_CONCAT2(a, b)
#define IrqControllerSuite IRQ_CONCAT(IRQ_SUITE_PREFIX, IrqController)
// GoogleTest runs suites whose names end in DeathTest before the others, so that ending has to
// stay last.
#define IrqControllerDeathSuite IRQ_CONCAT(IRQ_SUITE_PREFIX, IrqControllerDeathTest)

namespace {

using Platform::InterruptId;
using Platform::IrqController;

// Makes ids for values without an enumerator, including ones the controller must refuse.
constexpr auto Irq(u32 value) {
    return static_cast<InterruptId>(value);
}

TEST(IrqControllerSuite, EachSignalRunsEveryPersistentHandlerAndOneOneShot) {
    IrqController irq;
    std::vector<int> calls;
    // Only the addresses serve, as owner keys; the values are never read.
    int owners[3];
    for (int i = 0; i < 3; ++i) {
        irq.Register(InterruptId::GfxEop, [&calls, i](InterruptId) { calls.push_back(i); },
                     &owners[i]);
    }
    irq.RegisterOnce(InterruptId::GfxEop, [&calls](InterruptId id) {
        EXPECT_EQ(id, InterruptId::GfxEop);
        calls.push_back(10);
    });
    irq.RegisterOnce(InterruptId::GfxEop, [&calls](InterruptId) { calls.push_back(11); });

    // Sorts just the first three entries, so a one-shot that ran before a persistent handler would
    // still show up as a wrong order. The min keeps the sort inside the vector when fewer handlers
    // ran.
    const auto signal = [&] {
        calls.clear();
        irq.Signal(InterruptId::GfxEop);
        // The three persistent handlers run first, in no fixed order.
        std::sort(calls.begin(), calls.begin() + std::min<std::size_t>(calls.size(), 3));
        return calls;
    };
    // The one-shots were queued as 10 and then 11, so the first signal takes 10, the second 11,
    // and the third finds none left.
    EXPECT_EQ(signal(), (std::vector<int>{0, 1, 2, 10}));
    EXPECT_EQ(signal(), (std::vector<int>{0, 1, 2, 11}));
    EXPECT_EQ(signal(), (std::vector<int>{0, 1, 2}));
}

// An owner that goes takes its handlers on every interrupt with it, while another thread
// signals them; what a handler holds is let go, and the other owners' handlers stay.
TEST(IrqControllerSuite, UnregisteringAnOwnerRemovesItsHandlersEverywhere) {
    IrqController irq;
    int stays = 0;
    std::atomic<int> runs{0};
    irq.Register(InterruptId::GfxEop, [&runs](InterruptId) { ++runs; }, &stays);
    std::atomic<bool> done{false};
    std::thread signaller{[&] {
        while (!done.load()) {
            irq.Signal(InterruptId::GfxEop);
            irq.Signal(InterruptId::GfxFlip);
        }
    }};
    for (int round = 0; round < 500; ++round) {
        // A later round may get the same address for its owner, and a registration left over from
        // an earlier one would then be refused as a duplicate.
        int owner = 0;
        // The three handlers below each keep a copy, so the count is 4 while they are registered.
        const auto held = std::make_shared<int>(round);
        for (const InterruptId id : {InterruptId::GfxEop, InterruptId::GfxFlip, Irq(3)}) {
            irq.Register(id, [held](InterruptId) { ++*held; }, &owner);
        }
        EXPECT_TRUE(irq.Registered(InterruptId::GfxFlip, &owner));
        irq.UnregisterOwner(&owner);
        EXPECT_FALSE(irq.Registered(InterruptId::GfxEop, &owner));
        // Checked while the other thread still signals: the count is 1 only if neither the
        // controller nor a call in progress keeps a copy once UnregisterOwner has returned.
        EXPECT_EQ(held.use_count(), 1) << round;
    }
    done = true;
    signaller.join();
    EXPECT_EQ(irq.HandlerCount(InterruptId::GfxEop), 1u);
    EXPECT_EQ(irq.HandlerCount(InterruptId::GfxFlip), 0u);
    EXPECT_EQ(irq.HandlerCount(Irq(3)), 0u);
    EXPECT_TRUE(irq.Registered(InterruptId::GfxEop, &stays));
    irq.UnregisterOwner(&stays);
    EXPECT_EQ(irq.HandlerCount(InterruptId::GfxEop), 0u);
}

TEST(IrqControllerSuite, OwnersRegisterAndUnregisterPerValue) {
    IrqController irq;
    int owner = 0;
    int runs = 0;
    const auto count = [&runs](InterruptId) { ++runs; };

    irq.Unregister(InterruptId::GpuIdle, &owner); // never registered: nothing happens
    irq.Register(InterruptId::GpuIdle, count, &owner);
    irq.Register(InterruptId::GfxFlip, count, &owner); // same owner, another value
    irq.Register(InterruptId::GpuIdle, count, nullptr); // the null owner is an owner
    irq.Register(Irq(7), count, &owner);                // valid, unnamed
    // GpuIdle runs two handlers, those of owner and of the null owner, and value 7 runs one, which
    // makes three.
    irq.Signal(InterruptId::GpuIdle);
    irq.Signal(Irq(7));
    EXPECT_EQ(runs, 3);

    irq.Unregister(InterruptId::GpuIdle, &owner);
    // Only the null owner's handler is left on GpuIdle, and the one on GfxFlip is untouched by the
    // removal, so two more runs make five.
    irq.Signal(InterruptId::GpuIdle);
    irq.Signal(InterruptId::GfxFlip);
    EXPECT_EQ(runs, 5);
    irq.Register(InterruptId::GpuIdle, count, &owner); // may register again once removed

    irq.Signal(Irq(3)); // no handlers at all
    EXPECT_EQ(Platform::NameOf(InterruptId::GfxEop), "GfxEop");
    EXPECT_EQ(Platform::NameOf(Irq(7)), "");
}

TEST(IrqControllerSuite, ConcurrentFirstUseOfEveryValue) {
    constexpr int Threads = 8;
    constexpr u32 Values = IrqController::NumInterrupts;
    IrqController irq;
    std::atomic<int> persistent[Values]{};
    std::atomic<int> once[Values]{};
    int owners[Threads];
    // Holds the threads until all eight have started, so that their first uses of the controller
    // overlap.
    std::latch start{Threads};

    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread walks the values from its own starting point.
            for (u32 i = 0; i < Values; ++i) {
                // Thread 1 starts at 7 and thread 2 at 14, and the remainder wraps them round, so
                // each thread still visits each value exactly once.
                const u32 value = (i + t * 7) % Values;
                irq.Register(
                    Irq(value), [&persistent, value](InterruptId) { ++persistent[value]; },
                    &owners[t]);
                irq.RegisterOnce(Irq(value), [&once, value](InterruptId) { ++once[value]; });
                irq.Signal(Irq(value));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A thread queues its one-shot before it signals, so every signal finds one to run.
    for (u32 value = 0; value < Values; ++value) {
        // Eight one-shots and eight signals per value: a one-shot lost or run twice in the race
        // would change the count.
        EXPECT_EQ(once[value].load(), Threads) << value;
        // How often the persistent handlers ran during the race depends on timing, so only the
        // growth from one more signal is checked: one run for each of the eight owners.
        const int before = persistent[value].load();
        irq.Signal(Irq(value));
        EXPECT_EQ(persistent[value].load() - before, Threads) << value;
    }
}

TEST(IrqControllerDeathSuite, RefusesDuplicateOwnersAndValuesAbove64) {
    // This style starts the test binary afresh for each death check instead of only forking, so
    // the child doesn't inherit a state left by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto nothing = [](InterruptId) {};
    // The first Register has to succeed; the second repeats both interrupt and owner, and must
    // exit with the message on standard error.
    EXPECT_EXIT(
        {
            IrqController irq;
            int owner;
            irq.Register(InterruptId::GfxEop, nothing, &owner);
            irq.Register(InterruptId::GfxEop, nothing, &owner);
        },
        testing::ExitedWithCode(23), "The handler is already registered!");
    // A null owner is accepted for valid values, so it is the number 65 that gets these calls
    // refused.
    EXPECT_EXIT(IrqController{}.Register(Irq(65), nothing, nullptr), testing::ExitedWithCode(23),
                "Invalid IRQ number");
    EXPECT_EXIT(IrqController{}.Unregister(Irq(65), nullptr), testing::ExitedWithCode(23),
                "Invalid IRQ number");
    EXPECT_EXIT(IrqController{}.RegisterOnce(Irq(65), nothing), testing::ExitedWithCode(23),
                "Invalid IRQ number");
    // Signal reports the bad value with a message of its own, unlike the three calls above.
    EXPECT_EXIT(IrqController{}.Signal(Irq(65)), testing::ExitedWithCode(23),
                "Unexpected IRQ signaled");
}

} // namespace
