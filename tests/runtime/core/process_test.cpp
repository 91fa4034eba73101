/*
 * Tests the services a guest program gets from its process: exit handlers, guards for static
 * variables, thread-local blocks, the stack canary and the calls that stop it. The exit handlers
 * append letters to one shared string, so each of those tests clears it first and ends with a full
 * runtime_finalize that leaves no handler for the next. Stops are checked in child processes by
 * status and message.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/process.h"

namespace {

std::string order;

void Note(void* argument) {
    order += *static_cast<const char*>(argument);
}
void Late() {
    order += 'L';
}
// Adds a handler while the handlers are running.
void RegistersLate() {
    order += 'R';
    guest_atexit(Late);
}

TEST(ExitHandlers, RunNewestFirstIncludingOnesAddedWhileRunning) {
    static const char a = 'a';
    static const char b = 'b';
    static int dso = 0;
    order.clear();
    ASSERT_EQ(guest_cxa_atexit(Note, const_cast<char*>(&a), nullptr), 0);
    ASSERT_EQ(guest_atexit(RegistersLate), 0);
    // The address of dso stands for the module that owns this handler.
    ASSERT_EQ(guest_cxa_atexit(Note, const_cast<char*>(&b), &dso), 0);
    EXPECT_EQ(guest_atexit(nullptr), -1);
    runtime_finalize(&dso); // only that module's handlers
    EXPECT_EQ(order, "b");
    // Two handlers are left. RegistersLate is newer and writes R, the one it adds is then the
    // newest and writes L, and a comes last.
    runtime_finalize(nullptr);
    EXPECT_EQ(order, "bRLa");
    // Each handler runs once, so a second full pass adds nothing.
    runtime_finalize(nullptr);
    EXPECT_EQ(order, "bRLa");
}

TEST(ExitHandlers, RegistryGrowsPastItsFirstCapacity) {
    order.clear();
    static const char c = 'c';
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(guest_cxa_atexit(Note, const_cast<char*>(&c), nullptr), 0);
    }
    runtime_finalize(nullptr);
    EXPECT_EQ(order, std::string(200, 'c'));
}

TEST(StaticGuards, OneThreadInitialisesTheOthersWait) {
    u64 guard = 0;
    // 1 tells the caller to initialise, and 0 that the work is already done.
    ASSERT_EQ(guard_acquire(&guard), 1);
    std::atomic<int> results{0};
    // Adds 100 for a wrong answer, so that only the expected 0 leaves the total at 1.
    std::thread other([&] { results += guard_acquire(&guard) == 0 ? 1 : 100; });
    // Gives the other thread time to block on the guard; if it comes late, it still gets 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    guard_release(&guard);
    other.join();
    EXPECT_EQ(results, 1);
    EXPECT_EQ(guard_acquire(&guard), 0);

    u64 aborted = 0;
    ASSERT_EQ(guard_acquire(&aborted), 1);
    EXPECT_EQ(guard_abort(&aborted), -1);
    // An abort puts the guard back to zero, so the next acquire is told to initialise again.
    EXPECT_EQ(aborted, 0u);
    EXPECT_EQ(guard_acquire(&aborted), 1);
}

TEST(StaticGuardsDeathTest, ReenteringOwnGuardStops) {
    EXPECT_EXIT(
        {
            u64 guard = 0;
            guard_acquire(&guard);
            guard_acquire(&guard);
        },
        testing::ExitedWithCode(21),
        "STOP: recursive/concurrent static initialization is not supported yet");
}

TEST(ModuleTls, BlocksArePerThreadCopiesOfTheTemplate) {
    static const u8 tmpl[4] = {1, 2, 3, 4};
    // The template fills 4 of the block's 64 bytes and the rest starts as zero.
    runtime_set_module_tls(3, const_cast<u8*>(tmpl), 4, 64);
    const TlsIndex first{3, 0};
    const TlsIndex last{3, 63};
    auto* mine = static_cast<u8*>(guest_tls_get_addr(&first));
    EXPECT_EQ(mine[3], 4);
    EXPECT_EQ(mine[4], 0);
    EXPECT_EQ(static_cast<u8*>(guest_tls_get_addr(&last)), mine + 63);
    // Changed before the other thread starts, so its 1 must come from the template and not from
    // this block.
    mine[0] = 9;
    u8* theirs = nullptr;
    std::thread([&] { theirs = static_cast<u8*>(guest_tls_get_addr(&first)); }).join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs[0], 1);
}

TEST(ModuleTlsDeathTest, UnsupportedModulesAndOffsetsStop) {
    static const u8 tmpl[8] = {};
    runtime_set_module_tls(2, const_cast<u8*>(tmpl), 8, 8);
    const TlsIndex module_one{1, 0};
    const TlsIndex at_end{2, 8};
    const TlsIndex unset{5, 0};
    // Offset 8 is the first one past the 8-byte block of module 2.
    for (const TlsIndex* index : {&module_one, &at_end, &unset}) {
        EXPECT_EXIT(guest_tls_get_addr(index), testing::ExitedWithCode(21),
                    "STOP: unsupported TLS module/offset");
    }
    EXPECT_EXIT(runtime_set_module_tls(8, nullptr, 0, 0), testing::ExitedWithCode(21),
                "STOP: unsupported TLS module id");
}

TEST(Process, StackGuardIsRandomWithAZeroLowByte) {
    runtime_start(1);
    const u64 first = stack_canary;
    runtime_start(1);
    // On a little-endian machine the low byte comes first in memory, where a zero stops string
    // functions from running on through the canary.
    EXPECT_EQ(first & 0xFF, 0u);
    EXPECT_EQ(stack_canary & 0xFF, 0u);
    EXPECT_NE(first, stack_canary);
}

TEST(ProcessDeathTest, GuestStopsUseTheirStatuses) {
    EXPECT_EXIT(stack_fail(), testing::ExitedWithCode(22),
                "STOP: guest stack protector detected corruption");
    EXPECT_EXIT(raise_exception(5, 6), testing::ExitedWithCode(23),
                "STOP: guest raised debug exception code=0x5 argument=0x6");
    EXPECT_EXIT(unwind_resume(), testing::ExitedWithCode(23),
                "STOP: guest C\\+\\+ exception unwinding");
}

} // namespace
