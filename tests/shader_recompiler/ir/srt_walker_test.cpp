/*
 * Runs the pass that finds reads of constant tables, generates native code to copy them and
 * executes that code at once on host arrays standing in for guest memory. The copies go into a
 * flat buffer whose first 16 dwords are the user data, so the first table read gets slot 16, and
 * slot 0 means that a read has none. Pointers and table contents must therefore be in place before
 * the pass runs. Later tests cover faulting tables, page protection, storing and reloading,
 * threads, a full code buffer and malformed stored programs.
 */
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "common/path_util.h"
#include "core/base/signals.h"
#include "resource_passes/program_fixture.h"
#include "shader_recompiler/ir/passes/resource_passes.h"
#include "shader_recompiler/ir/passes/srt.h"

namespace Shader::Optimization {
namespace {

using Test::ProgramFixture;

// Guest tables: host arrays whose addresses stand in for guest pointers.
struct Table {
    std::array<u32, 64> words{};
    Table() {
        for (u32 i = 0; i < words.size(); ++i) {
            // Each word names its own position, so a copied value such as 0x1007 shows which
            // offset was read.
            words[i] = 0x1000 + i;
        }
    }
    // Writes a 48-bit address over two dwords and fills the upper 16 bits with flags. The walker
    // must strip these before following the pointer, so a nonzero default tests that in each
    // nested table.
    void PointAt(u32 dword, const void* target, u16 flags = 0xBEEF) {
        const u64 address = reinterpret_cast<u64>(target) | (u64{flags} << 48);
        words[dword] = static_cast<u32>(address);
        words[dword + 1] = static_cast<u32>(address >> 32);
    }
};

class SrtWalker : public ProgramFixture, public testing::Test {
public:
    // The block is created first, because the emitter is bound to it.
    SrtWalker() : block{NewBlock()}, ir{block} {}

    // Sets a clean 64-bit address in two registers. The info sees later changes to this array, so
    // a call between construction and the pass takes effect.
    void SetPointer(u32 reg, const void* table) {
        const u64 address = reinterpret_cast<u64>(table);
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(address >> 32);
    }
    u16 Slot(const IR::Value& read) {
        return IR::GetFlatbufOffset(*read.Inst());
    }
    u32 Flat(const IR::Value& read) {
        const u16 slot = Slot(read);
        // Slot 0 would quietly return user-data register 0. The marker 0xDEAD lies outside the
        // range of table values, so a read without a slot cannot match by accident.
        return slot == 0 ? 0xDEAD : info.flattened_ud_buf.at(slot);
    }

    IR::Block& block;
    IR::IREmitter ir;
};

TEST_F(SrtWalker, NoTablesNoWalker) {
    (void)ir.IAdd(ir.GetUserData(IR::ScalarReg(3)), ir.Imm32(1u));
    user_data[3] = 77;
    FlattenExtendedUserdataPass(program);
    // Without table reads there is no code to run, but the flat buffer still exists and holds the
    // 16 user-data dwords.
    EXPECT_EQ(info.srt_info.walker_func, nullptr);
    EXPECT_EQ(info.srt_info.walker_func_size, 0u);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
    ASSERT_EQ(info.flattened_ud_buf.size(), 16u);
    EXPECT_EQ(info.flattened_ud_buf[3], 77u);
}

TEST_F(SrtWalker, CopiesTablesInWalkOrder) {
    Table root;
    Table nested;
    root.PointAt(4, nested.words.data());
    SetPointer(2, root.words.data());

    const IR::Value table = UserPointer(ir, 2);
    // Emitted before the read at offset 0, so that slots in ascending order prove sorting by
    // offset and not by emission.
    const IR::Value r3 = ir.ReadConst(table, ir.Imm32(3u));
    const IR::Value r0 = ir.ReadConst(table, ir.Imm32(0u));
    const IR::Value low_bits = ir.BitwiseAnd(IR::U32{r3}, ir.Imm32(0xFu));
    // Word 3 holds 0x1003, so the offset is (0x1003 & 0xF) + 8 = 11. The walker has to have copied
    // word 3 before it can compute this.
    const IR::Value computed = ir.ReadConst(table, ir.IAdd(IR::U32{low_bits}, ir.Imm32(8u)));
    const IR::Value r7 = ir.ReadConst(table, ir.Imm32(7u));
    const IR::Value inner = TablePointer(ir, table, 4);
    const IR::Value n2 = ir.ReadConst(inner, ir.Imm32(2u));
    // Read again in a later block: one slot for both.
    IR::Block& later = NewBlock();
    IR::IREmitter ir2{later};
    // A fresh pointer built from new instructions in another block. The slot is shared because
    // register and offset agree, not because the value is the same.
    const IR::Value r7_again = ir2.ReadConst(UserPointer(ir2, 2), ir2.Imm32(7u));

    FlattenExtendedUserdataPass(program);

    ASSERT_NE(info.srt_info.walker_func, nullptr);
    EXPECT_GT(info.srt_info.walker_func_size, 0u);
    // Constant offsets first, in order, then computed ones, then the pointer dwords, then the
    // nested table.
    EXPECT_EQ(Slot(r0), 16);
    EXPECT_EQ(Slot(r3), 17);
    EXPECT_EQ(Slot(inner.Inst()->Arg(0)), 18);
    EXPECT_EQ(Slot(inner.Inst()->Arg(1)), 19);
    EXPECT_EQ(Slot(r7), 20);
    EXPECT_EQ(Slot(computed), 21);
    EXPECT_EQ(Slot(n2), 22);
    EXPECT_EQ(Slot(r7_again), Slot(r7));
    // Slots 16 to 22 are in use, and the repeated read adds none.
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 23u);

    EXPECT_EQ(Flat(r0), 0x1000u);
    EXPECT_EQ(Flat(r3), 0x1003u);
    EXPECT_EQ(Flat(r7), 0x1007u);
    EXPECT_EQ(Flat(computed), 0x100Bu);
    // The pointer's high dword keeps its flag bits; the descent masks them off.
    EXPECT_EQ(info.flattened_ud_buf[19] >> 16, 0xBEEFu);
    EXPECT_EQ(Flat(n2), 0x1002u);
}

TEST_F(SrtWalker, ComputedOffsetsMatchTheirMeaning) {
    Table root;
    SetPointer(0, root.words.data());
    // Every offset below is made from a = 5 and b = 3, set here because the generated code runs
    // inside the pass.
    user_data[2] = 5;
    user_data[3] = 3;
    const IR::Value table = UserPointer(ir, 0);
    const IR::U32 a{ir.GetUserData(IR::ScalarReg(2))};
    const IR::U32 b{ir.GetUserData(IR::ScalarReg(3))};
    const auto imm = [&](u32 v) {
        return ir.Imm32(v);
    };
    struct Case {
        const char* name;
        IR::U32 offset;
        u32 expected;
    };
    // Each operation appears with its immediate on either side or absent, since these forms may
    // need different code. Results stay below 64, within the table. Two traces: "bfe offset" is
    // (0xAC >> 3) & 0xF = 0x15 & 0xF = 5, and "bfe both" is (80 >> 3) & 31 = 10, with a used both
    // as the factor in 5 * 16 and as the width.
    const Case cases[] = {
        {"add", IR::U32{ir.IAdd(a, b)}, 8},
        {"add imm", IR::U32{ir.IAdd(a, imm(2))}, 7},
        {"imm add", IR::U32{ir.IAdd(imm(9), b)}, 12},
        {"sub", IR::U32{ir.ISub(a, b)}, 2},
        {"sub imm", IR::U32{ir.ISub(a, imm(1))}, 4},
        {"imm sub", IR::U32{ir.ISub(imm(20), a)}, 15},
        {"mul", IR::U32{ir.IMul(a, b)}, 15},
        {"mul imm", IR::U32{ir.IMul(a, imm(6))}, 30},
        {"imm mul", IR::U32{ir.IMul(imm(2), b)}, 6},
        {"shl", IR::U32{ir.ShiftLeftLogical(b, b)}, 24},
        {"shl imm", IR::U32{ir.ShiftLeftLogical(a, imm(1))}, 10},
        {"imm shl", IR::U32{ir.ShiftLeftLogical(imm(1), b)}, 8},
        {"shr", IR::U32{ir.ShiftRightLogical(IR::U32{ir.IMul(a, imm(8))}, b)}, 5},
        {"shr imm", IR::U32{ir.ShiftRightLogical(a, imm(1))}, 2},
        {"imm shr", IR::U32{ir.ShiftRightLogical(imm(40), b)}, 5},
        {"and", IR::U32{ir.BitwiseAnd(a, b)}, 1},
        {"and imm", IR::U32{ir.BitwiseAnd(a, imm(4))}, 4},
        {"or", IR::U32{ir.BitwiseOr(a, b)}, 7},
        {"imm or", IR::U32{ir.BitwiseOr(imm(8), b)}, 11},
        {"xor", IR::U32{ir.BitwiseXor(a, b)}, 6},
        {"xor imm", IR::U32{ir.BitwiseXor(a, imm(1))}, 4},
        {"not not", IR::U32{ir.BitwiseNot(IR::U32{ir.BitwiseNot(a)})}, 5},
        {"umin", ir.UMin(a, b), 3},
        {"umin imm", ir.UMin(a, imm(2)), 2},
        {"imm umin", ir.UMin(imm(9), b), 3},
        {"umax", ir.UMax(b, a), 5},
        {"umax imm", ir.UMax(a, imm(9)), 9},
        {"imm umax", ir.UMax(imm(1), b), 3},
        {"bfe imm imm", ir.BitFieldExtract(a, imm(1), imm(2)), 2},
        {"bfe offset", ir.BitFieldExtract(imm(0xAC), b, imm(4)), 5},
        {"bfe both", ir.BitFieldExtract(IR::U32{ir.IMul(a, imm(16))}, b, a), 10},
        {"bfe count", ir.BitFieldExtract(a, imm(0), b), 5},
        {"bfe imm count", ir.BitFieldExtract(imm(0x3C), imm(2), b), 7},
    };
    std::vector<IR::Value> reads;
    for (const Case& c : cases) {
        // All reads go into one walker, so an expression that damaged state needed by a later one
        // would show up here too.
        reads.push_back(ir.ReadConst(table, c.offset));
    }
    FlattenExtendedUserdataPass(program);
    for (size_t i = 0; i < reads.size(); ++i) {
        // The table word at offset n is 0x1000 + n, so the copied value reveals the offset that
        // was computed.
        EXPECT_EQ(Flat(reads[i]), 0x1000 + cases[i].expected) << cases[i].name;
    }
}

TEST_F(SrtWalker, OffsetFromAReadNotYetCopiedGetsNoSlot) {
    Table root;
    Table nested;
    root.PointAt(0, nested.words.data());
    SetPointer(0, root.words.data());
    // The walk finishes a table's own copies before it enters the tables nested in it. That
    // decides which of the computed offsets below can be resolved.
    const IR::Value table = UserPointer(ir, 0);
    const IR::Value inner = TablePointer(ir, table, 0);
    const IR::Value index = ir.ReadConst(inner, ir.Imm32(1u));
    // Reads the root table at an offset that is only known once the nested table is copied.
    const IR::Value late = ir.ReadConst(table, ir.IAdd(IR::U32{index}, ir.Imm32(8u)));
    const IR::Value r3 = ir.ReadConst(table, ir.Imm32(3u));
    const IR::Value low_bits = ir.BitwiseAnd(IR::U32{r3}, ir.Imm32(0xFu));
    // Depends on root word 3, which is already copied when the nested table is entered: 3 + 0
    // selects nested word 3.
    const IR::Value early = ir.ReadConst(inner, ir.IAdd(IR::U32{low_bits}, ir.Imm32(0u)));
    FlattenExtendedUserdataPass(program);
    // The offset needs a nested word, which is copied only after the root table is finished, so
    // this read stays without a slot and costs no space.
    EXPECT_EQ(Slot(late), 0);
    // The two pointer dwords have slots 16 and 17.
    EXPECT_EQ(Slot(r3), 18);
    EXPECT_EQ(Slot(index), 19);
    EXPECT_EQ(Flat(early), 0x1003u);
    // Slot 20 belongs to the nested read with the computed offset and is the last one.
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 21u);
}

TEST_F(SrtWalker, ByteAddendOnTheBaseBecomesDwordOffset) {
    Table root;
    SetPointer(4, root.words.data());
    const IR::U32 lo{ir.GetUserData(IR::ScalarReg(4))};
    const IR::U32 hi{ir.GetUserData(IR::ScalarReg(5))};
    // The upper half of a 64-bit addition: the carry of the lower half arrives as a condition flag
    // and is turned into 1 or 0.
    const IR::Value carry = ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u));
    const IR::Value base =
        ir.CompositeConstruct(ir.IAdd(lo, ir.Imm32(24u)), ir.IAdd(hi, IR::U32{carry}));
    const IR::Value read = ir.ReadConst(base, ir.Imm32(2u));
    FlattenExtendedUserdataPass(program);
    // The addition is removed from the pointer, which leaves the two plain user-data words that
    // the pass can treat as a table.
    EXPECT_EQ(base.Inst()->Arg(0), IR::Value{lo});
    EXPECT_EQ(base.Inst()->Arg(1), IR::Value{hi});
    // The 24 bytes are 6 dwords, and together with the read's own offset of 2 they give 8.
    EXPECT_EQ(read.Inst()->Arg(1), IR::Value{8u});
    EXPECT_EQ(Flat(read), 0x1008u);
}

// Changed inside a signal handler and read by the test, hence atomic.
std::atomic<int> g_faults{};
struct sigaction g_old_action {};

// Counts the fault, then lets the dispatcher repair it. If it is repaired, returning resumes
// execution.
void CountingFaultHandler(int sig, siginfo_t* info, void* context) {
    g_faults.fetch_add(1);
    if (!Core::SignalDispatch::Instance()->DispatchAccessViolation(context, info->si_addr)) {
        // Nobody claimed the fault. With the earlier action back in place, the faulting
        // instruction runs again and is handled as if this handler had never been there.
        sigaction(sig, &g_old_action, nullptr);
    }
}

TEST_F(SrtWalker, UnreadableTableIsRepairedToReadZero) {
    const long page = sysconf(_SC_PAGESIZE);
    // A page without any access rights gives an address that is valid as a pointer but faults on
    // every read.
    void* mapping = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto* guarded = static_cast<u32*>(mapping);

    struct sigaction action {};
    action.sa_sigaction = CountingFaultHandler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // The earlier action is saved here, both for the handler's fallback and for the restoration at
    // the end.
    ASSERT_EQ(sigaction(SIGSEGV, &action, &g_old_action), 0);

    Table root;
    Table nested;
    // Root dwords 0 and 1 point at the guarded page and dwords 2 and 3 at a readable table, so a
    // repair must leave the walk able to go on.
    root.PointAt(0, guarded);
    root.PointAt(2, nested.words.data());
    SetPointer(0, root.words.data());
    const IR::Value table = UserPointer(ir, 0);
    const IR::Value bad0 = ir.ReadConst(TablePointer(ir, table, 0), ir.Imm32(1u));
    // A second offset in the same unreadable table, to see whether one repair covers the whole
    // table or a single read.
    const IR::Value bad1 = ir.ReadConst(TablePointer(ir, table, 0), ir.Imm32(5u));
    const IR::Value good = ir.ReadConst(TablePointer(ir, table, 2), ir.Imm32(3u));

    g_faults = 0;
    FlattenExtendedUserdataPass(program); // the first run faults and is repaired
    // One fault for each of the two reads: the first repair does not cover the second.
    EXPECT_EQ(g_faults.load(), 2);
    EXPECT_EQ(Flat(bad0), 0u);
    EXPECT_EQ(Flat(bad1), 0u);
    EXPECT_EQ(Flat(good), 0x1003u);

    // Readable now, but the repaired reads stay at zero and nothing faults any more.
    ASSERT_EQ(mprotect(mapping, page, PROT_READ | PROT_WRITE), 0);
    // Nonzero values at the very offsets that failed. Were the original reads still in the code,
    // the next refresh would pick them up.
    guarded[1] = 0x55;
    guarded[5] = 0x66;
    // Changes the readable table too, to show that a refresh copies current memory and does not
    // keep old results.
    nested.words[3] = 0x77;
    // Kept to check that the repair does not change the entry stored in the info.
    const auto first_code = info.srt_info.walker_func;
    info.RefreshFlatBuf();
    info.RefreshFlatBuf();
    EXPECT_EQ(g_faults.load(), 2);
    EXPECT_EQ(Flat(bad0), 0u);
    EXPECT_EQ(Flat(bad1), 0u);
    EXPECT_EQ(Flat(good), 0x77u);
    // The record keeps its entry; the repaired copy is found through it.
    EXPECT_EQ(info.srt_info.walker_func, first_code);

    // The handler goes back before the page is unmapped, so later faults in this process do not
    // reach it.
    sigaction(SIGSEGV, &g_old_action, nullptr);
    munmap(mapping, page);
}

TEST_F(SrtWalker, NoPageIsWritableAndExecutable) {
    Table root;
    SetPointer(0, root.words.data());
    (void)ir.ReadConst(UserPointer(ir, 0), ir.Imm32(1u));
    FlattenExtendedUserdataPass(program);
    // Makes sure that generated code is present in the process, as otherwise the scan below would
    // prove little.
    ASSERT_NE(info.srt_info.walker_func, nullptr);
    std::ifstream maps{"/proc/self/maps"};
    std::string line;
    // The second field of each line holds the permissions, such as "rw-p". Every mapping of the
    // process is checked, so a second view of the code pages would be seen as well.
    while (std::getline(maps, line)) {
        std::istringstream fields{line};
        std::string range, perms;
        fields >> range >> perms;
        EXPECT_FALSE(perms.find('w') != std::string::npos && perms.find('x') != std::string::npos)
            << line;
    }
}

TEST_F(SrtWalker, StoredWalkerIsRegeneratedFromItsProgram) {
    Table root;
    Table nested;
    root.PointAt(6, nested.words.data());
    SetPointer(0, root.words.data());
    const IR::Value table = UserPointer(ir, 0);
    const IR::Value a = ir.ReadConst(table, ir.Imm32(1u));
    // Root word 1 is 0x1001, so the nested offset is 1 + 2 = 3. The stored program thus has to
    // keep a nested table and a computed offset.
    const IR::Value low_bits = ir.BitwiseAnd(IR::U32{a}, ir.Imm32(0xFu));
    const IR::Value b =
        ir.ReadConst(TablePointer(ir, table, 6), ir.IAdd(IR::U32{low_bits}, ir.Imm32(2u)));
    FlattenExtendedUserdataPass(program);
    ASSERT_NE(info.srt_info.walker_func, nullptr);

    std::vector<u8> bytes;
    info.Serialize(bytes);
    // Uses the same user-data array, so the pointers in it still lead to the tables of this test.
    Info back{HwStage::Compute, SwStage::Compute, 0, user_data};
    std::span<const u8> in{bytes};
    ASSERT_TRUE(back.Deserialize(in));
    // Deserialize moves the span forward as it reads, so an empty span means that the stored bytes
    // were used up exactly.
    EXPECT_TRUE(in.empty());
    // The same program: the stored walker shares the code made for the translation.
    EXPECT_EQ(back.srt_info.walker_func, info.srt_info.walker_func);
    EXPECT_EQ(back.srt_info.walker_func_size, info.srt_info.walker_func_size);
    // The reloaded walker is run here, so the comparison covers its output and not just its
    // address.
    back.RefreshFlatBuf();
    EXPECT_EQ(back.flattened_ud_buf, info.flattened_ud_buf);
    EXPECT_EQ(back.flattened_ud_buf.at(Slot(b)), 0x1003u);
}

// Several compile workers make walkers at once; each must get whole, working code.
TEST(SrtWalkerThreads, ConcurrentGenerationKeepsWalkersApart) {
    constexpr u32 NUM_THREADS = 6;
    constexpr u32 PER_THREAD = 40;
    std::array<Table, NUM_THREADS> tables;
    std::atomic<u32> failures{};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < NUM_THREADS; ++t) {
        // Done before the thread starts, and each thread reads only its own table. With six
        // threads the offset equals t, so value and offset both differ between them and a mixed-up
        // walker would be noticed.
        tables[t].words[t % 8] = 0xABC000 + t;
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those objects
        // go away.
        threads.emplace_back([&, t] {
            for (u32 n = 0; n < PER_THREAD; ++n) {
                // Each round has its own program and pools, so the walker generation is what the
                // threads share.
                ProgramFixture fixture;
                const u64 address = reinterpret_cast<u64>(tables[t].words.data());
                fixture.user_data[2] = static_cast<u32>(address);
                fixture.user_data[3] = static_cast<u32>(address >> 32);
                IR::IREmitter ir{fixture.NewBlock()};
                const IR::Value read =
                    ir.ReadConst(ProgramFixture::UserPointer(ir, 2), ir.Imm32(t % 8));
                FlattenExtendedUserdataPass(fixture.program);
                const u16 slot = IR::GetFlatbufOffset(*read.Inst());
                // Wrong slots and wrong contents are counted, not asserted, so a thread runs on
                // and the main thread reports once.
                if (slot != 16 || fixture.info.flattened_ud_buf.at(16) != 0xABC000 + t) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
}

// Hours of play translate the same shapes of tables again and again (new permutations, store
// loads); the walker buffer must not run out on that.
TEST(SrtWalkerLongRun, TwentyThousandTranslationsKeepGettingWalkers) {
    constexpr u32 TRANSLATIONS = 20'000;
    // Only four different programs occur, so nearly all translations can reuse an existing walker.
    // Code made anew each time would fill the buffer, which holds far fewer than 100,000 walkers.
    constexpr u32 SHAPES = 4;
    Table table;
    u32 failures = 0;
    for (u32 n = 0; n < TRANSLATIONS; ++n) {
        ProgramFixture fixture;
        const u64 address = reinterpret_cast<u64>(table.words.data());
        fixture.user_data[2] = static_cast<u32>(address);
        fixture.user_data[3] = static_cast<u32>(address >> 32);
        IR::IREmitter ir{fixture.NewBlock()};
        const IR::Value read =
            ir.ReadConst(ProgramFixture::UserPointer(ir, 2), ir.Imm32(n % SHAPES));
        FlattenExtendedUserdataPass(fixture.program);
        // A full buffer would show as a missing walker. Slot and value are checked as well, in
        // case a reused walker belongs to another shape.
        if (fixture.info.srt_info.walker_func == nullptr ||
            IR::GetFlatbufOffset(*read.Inst()) != 16 ||
            fixture.info.flattened_ud_buf.at(16) != 0x1000 + n % SHAPES) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 0u);
}

using SrtWalkerDeathTest = SrtWalker;

// Runs in a child process: the dump switch is read once per process.
TEST_F(SrtWalkerDeathTest, DumpListsTheWalkerUpToItsReturn) {
    // The process ID keeps test processes that run at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("srt_dump_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    Table root;
    SetPointer(0, root.words.data());
    (void)ir.ReadConst(UserPointer(ir, 0), ir.Imm32(1u));
    const auto dump = [&] {
        // Set before the pass runs, and only in the child, so the parent's environment is
        // unchanged.
        setenv("VELMORA_DUMP_SHADERS", "1", 1);
        Common::FS::SetUserPath(Common::FS::PathType::ShaderDir, folder);
        FlattenExtendedUserdataPass(program);
        // The file name is made from the stage and the fixture's hash 0x1234.
        std::ifstream file{folder / "dumps" / "cs_0x0000000000001234.srtprogram.txt"};
        std::string line, last;
        int lines = 0;
        while (std::getline(file, line)) {
            last = line;
            ++lines;
        }
        // The verdict leaves the child as its exit code: success needs more than three lines and a
        // return as the last. A missing file yields no lines and counts as failure.
        std::exit(lines > 3 && last == "ret" ? 0 : 1);
    };
    EXPECT_EXIT(dump(), testing::ExitedWithCode(0), "");
    std::filesystem::remove_all(folder);
}

// Runs in a child process: it uses up the process-wide walker buffer.
TEST_F(SrtWalkerDeathTest, FullBufferRefusesWalkersAndLeavesReadsUnresolved) {
    Table root;
    SetPointer(0, root.words.data());
    // Built in the parent but flattened only in the child, after the buffer is full.
    const IR::Value read = ir.ReadConst(UserPointer(ir, 0), ir.Imm32(1u));
    const auto fill = [&] {
        // Each a different program: identical ones would share one walker.
        SrtWalkerProgram small;
        // The 16 user-data dwords plus one copy, which goes to slot 16.
        small.num_dwords = 17;
        small.steps = {{SrtWalkerProgram::StepKind::Enter, 0, 0},
                       {SrtWalkerProgram::StepKind::Copy, 16, 1},
                       {SrtWalkerProgram::StepKind::Leave, 0, 0}};
        u32 installed = 0;
        do {
            // The table offset grows with each walker, which makes every program new. It starts at
            // 2, so none of them has the offset 1 that the read under test uses and could lend it
            // a walker.
            small.exprs = {{SrtWalkerProgram::ExprKind::Imm, {}, 0, {}},
                           {SrtWalkerProgram::ExprKind::Imm, {}, installed + 2, {}}};
        } while (InstallSrtWalker(small) != nullptr && ++installed < 100'000);
        FlattenExtendedUserdataPass(program);
        // The pass must survive the refusal: no walker, a buffer cut back to the user data, and a
        // read that claims no slot.
        const bool refused = info.srt_info.walker_func == nullptr &&
                             info.srt_info.flattened_bufsize_dw == 16 && Slot(read) == 0;
        // More than 1000 successes show that the buffer really filled up, rather than refusing
        // from the start.
        std::exit(installed > 1000 && refused ? 0 : 1);
    };
    EXPECT_EXIT(fill(), testing::ExitedWithCode(0), "");
}

TEST(SrtWalkerProgram, RefusesMalformedStoredPrograms) {
    using P = SrtWalkerProgram;
    P good;
    good.num_dwords = 18;
    // Expressions refer to each other by index. The last one adds flat dword 2 (expression 2) and
    // the constant 3 (expression 1).
    good.exprs = {{P::ExprKind::Imm, {}, 0, {}},
                  {P::ExprKind::Imm, {}, 3, {}},
                  {P::ExprKind::Flat, {}, 2, {}},
                  {P::ExprKind::Op, P::ExprOp::IAdd, 0, {2, 1, 0}}};
    // A step holds its kind, the target slot and the index of its expression.
    good.steps = {{P::StepKind::Enter, 0, 0},
                  {P::StepKind::Copy, 16, 1},
                  {P::StepKind::Copy, 17, 3},
                  {P::StepKind::Leave, 0, 0}};
    const auto good_bytes = good.Serialize();
    // The unedited program has to be accepted first, or the refusals below would prove nothing
    // about the edits.
    ASSERT_NE(RegisterWalkerCode(good_bytes.data(), good_bytes.size()), nullptr);

    struct Case {
        const char* name;
        std::function<void(P&)> edit;
    };
    const Case cases[] = {
        {"slot in user data",
         [](P& p) {
             // Slots below 16 belong to the user data, and a copy must not overwrite them.
             p.steps[1].slot = 15;
         }},
        {"slot past the buffer",
         [](P& p) {
             // The buffer has 18 dwords, so 17 is the last slot and 18 is just outside.
             p.steps[2].slot = 18;
         }},
        {"forward reference",
         [](P& p) {
             // Expression 3 now refers to itself. Operands must come earlier in the list, which
             // rules out cycles.
             p.exprs[3].args[0] = 3;
         }},
        {"missing expression",
         [](P& p) {
             p.steps[1].expr = 9;
         }},
        {"flat read past the buffer",
         [](P& p) {
             p.exprs[2].value = 18;
         }},
        {"immediates only",
         [](P& p) {
             // Both operands are constants now, a form that is refused.
             p.exprs[3].args[0] = 0;
         }},
        {"unknown operation",
         [](P& p) {
             p.exprs[3].op = static_cast<P::ExprOp>(40);
         }},
        {"unknown step",
         [](P& p) {
             p.steps[1].kind = static_cast<P::StepKind>(7);
         }},
        {"copy outside a table",
         [](P& p) {
             // The copy now comes before the Enter, when no table is open.
             std::swap(p.steps[0], p.steps[1]);
         }},
        {"table left open",
         [](P& p) {
             p.steps.pop_back();
         }},
        {"leave too often",
         [](P& p) {
             p.steps.push_back({P::StepKind::Leave, 0, 0});
         }},
        {"displacement too big",
         [](P& p) {
             // An offset of 2^30 dwords is 2^32 bytes, more than a 32-bit displacement can hold.
             p.exprs[1].value = 1u << 30;
         }},
        {"too deep",
         [](P& p) {
             // Wraps the program in MAX_TABLE_DEPTH + 1 more tables, each properly closed, so
             // depth is the only rule broken.
             for (u32 i = 0; i <= P::MAX_TABLE_DEPTH; ++i) {
                 p.steps.insert(p.steps.begin(), {P::StepKind::Enter, 0, 0});
                 p.steps.push_back({P::StepKind::Leave, 0, 0});
             }
         }},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one edit does not hide another.
        P bad = good;
        c.edit(bad);
        const auto bytes = bad.Serialize();
        EXPECT_EQ(RegisterWalkerCode(bytes.data(), bytes.size()), nullptr) << c.name;
    }
    auto bytes = good_bytes;
    // The stored form must be consumed exactly: one byte more is refused, just like one byte less.
    bytes.push_back(0);
    EXPECT_EQ(RegisterWalkerCode(bytes.data(), bytes.size()), nullptr) << "trailing byte";
    EXPECT_EQ(RegisterWalkerCode(good_bytes.data(), good_bytes.size() - 1), nullptr) << "truncated";
    bytes = good_bytes;
    bytes[0] ^= 1;
    EXPECT_EQ(RegisterWalkerCode(bytes.data(), bytes.size()), nullptr) << "magic";
    // Plain machine code is never taken as a walker.
    const std::array<u8, 4> code{0x48, 0x31, 0xC0, 0xC3};
    EXPECT_EQ(RegisterWalkerCode(code.data(), code.size()), nullptr);
}

} // namespace
} // namespace Shader::Optimization
