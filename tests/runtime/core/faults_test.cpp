#include <csetjmp>
#include <csignal>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "gpu/shim/velmoraportgpu.h"
#include "runtime/core/faults.h"
#include "runtime/core/isa_rewrite.h"
#include "runtime/core/loader.h"

namespace {

// An image large enough to hold the game's text parser at its offsets.
struct ParserImage {
    std::vector<u8> bytes = std::vector<u8>(0xC34000, 0x90);
    BootSegment segment{0, 0xC34000, 5};
    BootImage boot{};

    ParserImage() {
        const u8 prologue[24] = {0x55, 0x48, 0x89, 0xE5, 0x41, 0x57, 0x41, 0x56,
                                 0x41, 0x55, 0x41, 0x54, 0x53, 0x48, 0x81, 0xE4,
                                 0xE0, 0xFF, 0xFF, 0xFF, 0x48, 0x81, 0xEC, 0x40};
        const u8 loop[6] = {0x41, 0x8A, 0x1B, 0x48, 0xFF, 0xC2};
        const u8 epilogue[24] = {0x48, 0x8B, 0x05, 0xBB, 0x93, 0x7C, 0x00, 0x48,
                                 0x8B, 0x00, 0x48, 0x3B, 0x84, 0x24, 0x20, 0x01,
                                 0x00, 0x00, 0x75, 0x0F, 0x48, 0x8D, 0x65, 0xD8};
        std::memcpy(&bytes[0xC328E0], prologue, 24);
        std::memcpy(&bytes[0xC32CC0], loop, 6);
        std::memcpy(&bytes[0xC32F3E], epilogue, 24);
        boot.image = bytes.data();
        boot.image_size = bytes.size();
        boot.segments = &segment;
        boot.segment_count = 1;
    }
};

TEST(Faults, KnownPlacesResumeOnlyInTheGamesImage) {
    ParserImage game;
    faults_arm_known(&game.boot);
    EXPECT_EQ(faults_known_resume(0xC33CF0), 0xC33D9Fu);
    EXPECT_EQ(faults_known_resume(0xC33D55), 0xC33D9Fu);
    EXPECT_EQ(faults_known_resume(0xC33D56), 0u);

    game.bytes[0xC32CC2] ^= 1; // another build: its loop differs
    faults_arm_known(&game.boot);
    EXPECT_EQ(faults_known_resume(0xC33CF0), 0u);

    game.bytes[0xC32CC2] ^= 1;
    game.segment.flags = 6; // the places are not code
    faults_arm_known(&game.boot);
    EXPECT_EQ(faults_known_resume(0xC33CF0), 0u);
}

TEST(Faults, RecoverSlotResumesAGuardedRead) {
    faults_install();
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    sigjmp_buf target;
    volatile int reached = 0;
    if (sigsetjmp(target, 0) == 0) {
        runtime_fault_recover = &target;
        reached = *static_cast<volatile int*>(page);
        FAIL() << "the read did not fault";
    } else {
        reached = 1;
    }
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(runtime_fault_recover, nullptr);
    // The signal is unblocked again: a second guarded read recovers the same way.
    if (sigsetjmp(target, 0) == 0) {
        runtime_fault_recover = &target;
        reached = *static_cast<volatile int*>(page);
    } else {
        reached = 2;
    }
    EXPECT_EQ(reached, 2);
    munmap(page, 4096);
}

using FaultsDeathTest = testing::Test;

TEST_F(FaultsDeathTest, IllegalInstructionIsNeverRecovered) {
    EXPECT_EXIT(
        {
            faults_install();
            sigjmp_buf target;
            if (sigsetjmp(target, 0) == 0) {
                runtime_fault_recover = &target;
                asm volatile("ud2");
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(132), "Host fault \\(signal 4\\) in .*\\+0x[0-9a-f]+ \\(");
}

// kill -SEGV from another process: reported as sent by that process, never resumed through the
// recover slot nor taken for a fault of the code the thread was running.
TEST_F(FaultsDeathTest, SignalFromAnotherProcessNamesTheSender) {
    EXPECT_EXIT(
        {
            faults_install();
            sigjmp_buf target;
            if (sigsetjmp(target, 0) == 0) {
                runtime_fault_recover = &target;
                const pid_t self = getpid();
                if (fork() == 0) {
                    kill(self, SIGSEGV);
                    std::_Exit(0);
                }
                for (;;) {
                    pause();
                }
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(139), "Signal 11 sent by process [1-9][0-9]* \\(user [0-9]+, code 0\\)\n");
}

// Page 0: lzcnt eax, ecx; mov eax, [rax]; ret, rewritten with its next instruction moved
// into the stub in page 1; run with ecx = 1, so the moved read faults at 0x1f.
[[noreturn]] void run_faulting_stub() {
    faults_install();
    auto* code = static_cast<u8*>(mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE | PROT_EXEC,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    const u8 bytes[] = {0xF3, 0x0F, 0xBD, 0xC1, 0x8B, 0x00, 0xC3};
    std::memcpy(code, bytes, sizeof(bytes));
    static IsaSite site{};
    site.length = 4;
    site.kind = 3;
    site.size = 32;
    site.mode = isa_mode_moved;
    site.dst = 0;
    site.src1 = 1;
    site.src2 = site.base = site.index = isa_no_register;
    std::memcpy(site.bytes, bytes, 4);
    site.next_length = 2;
    std::memcpy(site.next_bytes, bytes + 4, 2);
    static u64 counter = 0;
    static IsaTable table{&site, &counter, 1, 0x1000, {}, nullptr, nullptr};
    IsaRewriteResult r;
    isa_rewrite_apply(&r, &table, code, code + 0x1000, ~0u);
    if (r.relocated != 1) {
        std::_Exit(1);
    }
    loader.boot.image = code;
    loader.isa_table = &table;
    using Fn = int (*)(int, int, int, int);
    reinterpret_cast<Fn>(code)(0, 0, 0, 1); // lzcnt gives 31, then a read of 0x1f
    std::_Exit(0);
}

TEST_F(FaultsDeathTest, FaultInAStubNamesItsSite) {
    EXPECT_EXIT(run_faulting_stub(), testing::ExitedWithCode(139),
        "Guest fault \\(signal 11\\) at guest offset 0x10[0-9a-f]+, address 0x1f While "
        "emulating site 0x0 \\(lzcnt\\)(.|\n)*ISA: most executed sites:\n  0x0 lzcnt 1");
}

// Game code at the start of a page: the call sequence, then ret. Run as the game's image, so
// that the report can name the game's call that led to the fault.
[[noreturn]] void run_game_call(const std::vector<u8>& call) {
    faults_install();
    auto* code = static_cast<u8*>(mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memcpy(code, call.data(), call.size());
    code[call.size()] = 0xC3;
    static BootSegment segment{0, 0x1000, 5};
    loader.boot.image = code;
    loader.boot.image_size = 0x1000;
    loader.boot.segments = &segment;
    loader.boot.segment_count = 1;
    reinterpret_cast<void (*)()>(code)();
    std::_Exit(0);
}

std::vector<u8> movabs_rax(u64 value) {
    std::vector<u8> bytes = {0x48, 0xB8};
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<u8>(value >> (8 * i)));
    }
    return bytes;
}

TEST_F(FaultsDeathTest, CallThroughNullNamesTheGuestCaller) {
    // xor eax, eax; call rax
    EXPECT_EXIT(run_game_call({0x31, 0xC0, 0xFF, 0xD0}), testing::ExitedWithCode(139),
                "Fault \\(signal 11\\) at RIP \\(nil\\), address \\(nil\\)\n"
                "  called from guest offset 0x4\n");
}

TEST_F(FaultsDeathTest, HostFaultNamesTheGuestCaller) {
    // mov edi, 8; movabs rax, strlen; call rax: the host function reads address 8.
    std::vector<u8> call = {0xBF, 0x08, 0x00, 0x00, 0x00};
    std::size_t (*const length)(const char*) = &std::strlen;
    const std::vector<u8> target = movabs_rax(reinterpret_cast<u64>(length));
    call.insert(call.end(), target.begin(), target.end());
    call.insert(call.end(), {0xFF, 0xD0});
    EXPECT_EXIT(run_game_call(call), testing::ExitedWithCode(139),
                "Host fault \\(signal 11\\) in .*, address 0x8\n"
                "  called from guest offset 0x11\n");
}

} // namespace
