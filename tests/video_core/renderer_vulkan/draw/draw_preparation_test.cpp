#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"

namespace {

using AmdGpu::PM4ItOpcode;
using AmdGpu::Regs;
using Vulkan::DrawPreparation;
using Vulkan::FlatArena;
using Vulkan::PreparedDraw;

using Words = std::vector<u32>;

Words Type3(PM4ItOpcode opcode, std::initializer_list<u32> body) {
    Words packet{(3u << 30) | (static_cast<u32>(body.size() - 1) << 16) |
                 (static_cast<u32>(opcode) << 8)};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

Words Concat(std::initializer_list<Words> parts) {
    Words all;
    for (const Words& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

const Words Draw = Type3(PM4ItOpcode::DrawIndexAuto, {3, 2});
const Words Draw2 = Type3(PM4ItOpcode::DrawIndex2, {100, 0x2000, 0, 30, 0});
const Words DrawOffset = Type3(PM4ItOpcode::DrawIndexOffset2, {50, 7, 6, 0});
const Words Nop = Type3(PM4ItOpcode::Nop, {0, 0});
constexpr u32 Filler = 2u << 30;

Words SetContext(u32 offset, u32 value) {
    return Type3(PM4ItOpcode::SetContextReg, {offset, value});
}

TEST(DcbWalker, CountsDrawPacketsAsTheCommandProcessorWalks) {
    // A packet whose count is 0x3FFF wraps to one dword.
    const Words wrapped{(3u << 30) | (0x3FFFu << 16) | (static_cast<u32>(PM4ItOpcode::Nop) << 8)};
    const Words past_end = {(3u << 30) | (8u << 16) | (static_cast<u32>(PM4ItOpcode::Nop) << 8),
                            0};
    struct Case {
        const char* name;
        Words dcb;
        u32 draws;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"no draws", Concat({Nop, SetContext(1, 2)}), 0},
        {"three opcodes", Concat({Draw, Draw2, DrawOffset}), 3},
        {"type-2 filler between packets", Concat({Draw, {Filler, Filler}, Draw}), 2},
        {"type-0 packet skipped by its count", Concat({Draw, {0x00010010, 1, 2}, Draw}), 2},
        {"type-1 header stops", Concat({Draw, {1u << 30}, Draw}), 1},
        {"packet past the end stops", Concat({Draw, past_end}), 1},
        {"truncated draw", Words(Draw.begin(), Draw.end() - 1), 0},
        {"one-dword packet", Concat({wrapped, Draw}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DrawPreparation::CountDraws(c.dcb), c.draws);
    }
}

TEST(DrawPreparationWorkers, CountFromTheVariableOrTheHost) {
    struct Case {
        const char* env;
        u32 hardware;
        u32 workers;
    };
    const Case cases[] = {
        {"0", 12, 0},      {"-3", 12, 0},     {"40", 12, 16},  {"16", 1, 16}, {"3", 64, 3},
        {"abc", 12, 0},    {nullptr, 12, 6},  {nullptr, 24, 8}, {nullptr, 1, 1},
        {nullptr, 0, 1},   {nullptr, 2, 1},   {nullptr, 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "unset") << " on " << c.hardware);
        EXPECT_EQ(DrawPreparation::WorkerCount(c.env, c.hardware), c.workers);
    }
}

TEST(FlatArena, ArraysAreEightByteAlignedAndLargeOnesTakeABlockOfTheirOwn) {
    FlatArena arena;
    EXPECT_EQ(arena.NumBlocks(), 0u);
    const u8 bytes[3] = {1, 2, 3};
    const u8* small = arena.AppendArray(bytes, 3);
    const u64 value = 0x1122334455667788ull;
    const u64* wide = arena.AppendArray(&value, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<const u8*>(wide) - small, 8); // 3 bytes -> 1 word -> 2 aligned
    EXPECT_EQ(*wide, value);
    EXPECT_EQ(small[2], 3);
    EXPECT_EQ(arena.NumBlocks(), 1u);

    // An array larger than a block opens one of its own, which takes nothing more.
    std::vector<u32> big(FlatArena::ChunkWords + 5, 7);
    const u32* copy = arena.AppendArray(big.data(), big.size());
    EXPECT_EQ(arena.NumBlocks(), 2u);
    EXPECT_EQ(copy[FlatArena::ChunkWords + 4], 7u);
    const u32 one = 9;
    const u32* after = arena.AppendArray(&one, 1);
    EXPECT_EQ(arena.NumBlocks(), 3u);
    EXPECT_EQ(*after, 9u);
    EXPECT_EQ(*wide, value); // earlier blocks stay where they are

    // A block that is exactly full opens the next one for any further array.
    FlatArena exact;
    std::vector<u32> block(FlatArena::ChunkWords, 1);
    exact.AppendArray(block.data(), block.size());
    exact.AppendArray(&one, 1);
    EXPECT_EQ(exact.NumBlocks(), 2u);
    EXPECT_EQ(exact.TakeBlocks().size(), 2u);
    EXPECT_EQ(exact.NumBlocks(), 0u);
}

TEST(SamplerPatch, KindsRewriteClampAndAnisotropyBits) {
    const std::array<u32, 4> ud{0x1FFu | (7u << 9) | (7u << 16) | 0xF0000000u, 0, 0, 0x0000F000};
    Shader::Info info{Shader::HwStage::Fragment, Shader::SwStage::Fragment, 1, ud};
    info.RefreshFlatBuf();
    struct Case {
        u8 kind;
        u16 aux;
        u32 word0;
    };
    const u32 in = ud[0];
    const Case cases[] = {
        {0, 0xFFFF, in},
        {4, 3, in},                              // anisotropy kept: aux bits 12-19 set
        {4, 1, in & ~(7u << 9)},                 // aux bits clear
        {5, 0xFFFF, in & ~0x1FFu},               // wrap
        {6, 0xFFFF, (in & ~0x1FFu) | 0x12u},     // clamp-to-last-texel X and Y, wrap Z
        {7, 0xFFFF, in & ~((7u << 9) | (7u << 16))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        Shader::SamplerResource sampler{};
        sampler.locations = {0, 1, 2, 3};
        sampler.location_mask = 1;
        sampler.fixup_kind = c.kind;
        sampler.fixup_location = c.aux;
        const auto words = sampler.GetSharp(info);
        EXPECT_EQ(words[0], c.word0);
        EXPECT_EQ(words[1], 0u); // inline dwords where the mask is clear
    }
}

class DrawPreparationTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("VELMORA_PREP_WORKERS", "2", 1);
        prep = std::make_unique<DrawPreparation>(nullptr);
        unsetenv("VELMORA_PREP_WORKERS");
        regs = std::make_unique<Regs>();
    }

    // Queues and begins the next submission and waits until its slots are prepared.
    std::shared_ptr<DrawPreparation::Submission> Run(const Words& dcb) {
        auto submission = prep->Build(dcb);
        prep->Enqueue(number, submission);
        prep->BeginSubmission(number, *regs, hash);
        prep->WaitIdle();
        ++number;
        return submission;
    }

    // The live side: what the command processor does to its registers for the same packets.
    void Apply(const Words& dcb) {
        DrawPreparation::WalkDcb(
            dcb,
            [&](u32 at) {
                AmdGpu::Corvane::ApplyGraphicsRegisterPacket(
                    *regs, reinterpret_cast<const AmdGpu::PM4Header*>(&dcb[at]), hash, nullptr);
            },
            [](u32) {});
    }

    std::unique_ptr<DrawPreparation> prep;
    std::unique_ptr<Regs> regs;
    u64 hash = 0x77;
    u64 number = 0;
};

TEST_F(DrawPreparationTest, SlotsInPacketOrderAndMemoryWritesKeepLaterDrawsUnprepared) {
    EXPECT_EQ(prep->NumWorkers(), 2u);
    const Words write_data = Type3(PM4ItOpcode::WriteData, {0x500, 0x1000, 0, 0xAB});
    const Words dma_data = Type3(PM4ItOpcode::DmaData, {0, 0, 0, 0, 0, 4});
    const Words dcb = Concat({SetContext(1, 5), Draw, Draw2, write_data, Draw, dma_data,
                              DrawOffset});
    auto submission = Run(dcb);
    ASSERT_EQ(submission->num_draws, 4u);
    EXPECT_TRUE(submission->scanned);
    EXPECT_TRUE(submission->claimed);

    // Without a pipeline cache every prepared slot fails; the slots behind the write stay at 0.
    const u32 expected[] = {PreparedDraw::Failed, PreparedDraw::Failed, PreparedDraw::NotPrepared,
                            PreparedDraw::NotPrepared};
    for (u32 i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const PreparedDraw* slot = prep->NextDraw();
        ASSERT_EQ(slot, &submission->draws[i]);
        EXPECT_EQ(slot->Status(), expected[i]);
    }
    EXPECT_EQ(prep->NextDraw(), nullptr);
    EXPECT_EQ(prep->NextDraw(), nullptr);
    prep->EndSubmission();
    EXPECT_TRUE(submission->finished);
    EXPECT_EQ(prep->Current(), nullptr);
    EXPECT_EQ(prep->NextDraw(), nullptr);
}

TEST_F(DrawPreparationTest, ScannerRecordsChangedChunksAndHashesInStepWithTheLiveSide) {
    const Words first = Concat({SetContext(0x45, 11), Draw, SetContext(0x46, 12)});
    auto one = Run(first);
    EXPECT_EQ(one->start_hash, hash);
    Apply(first);
    EXPECT_EQ(one->end_hash, hash);
    EXPECT_FALSE(one->clear_state);
    // Draw auto writes VGT_NUM_INDICES and VGT_DRAW_INITIATOR as well.
    ASSERT_FALSE(one->dirty_chunks.empty());
    EXPECT_TRUE(std::ranges::is_sorted(one->dirty_chunks));
    EXPECT_EQ(one->chunk_data.size(), one->dirty_chunks.size() * 32);
    const auto at = std::ranges::find(one->dirty_chunks, (0xA000 + 0x45) / 32);
    ASSERT_NE(at, one->dirty_chunks.end());
    const size_t k = static_cast<size_t>(at - one->dirty_chunks.begin());
    EXPECT_EQ(one->chunk_data[k * 32 + (0x45 % 32)], 11u);
    EXPECT_EQ(one->chunk_data[k * 32 + (0x46 % 32)], 12u);
    prep->EndSubmission();

    // The next submission starts from the hash the first one ended with, and a clear-state
    // packet is recorded.
    const Words second = Concat({Type3(PM4ItOpcode::ClearState, {0}), Draw});
    auto two = Run(second);
    EXPECT_EQ(two->start_hash, hash);
    Apply(second);
    EXPECT_EQ(two->end_hash, hash);
    EXPECT_TRUE(two->clear_state);
    prep->EndSubmission();
    EXPECT_EQ(prep->Rebases(), 0u);
}

TEST_F(DrawPreparationTest, ASubmissionWithoutDrawsHasNoSlots) {
    auto submission = Run(Concat({SetContext(1, 2), Nop}));
    EXPECT_EQ(submission->num_draws, 0u);
    EXPECT_EQ(prep->NextDraw(), nullptr);
    prep->EndSubmission();
}

TEST_F(DrawPreparationTest, ASubmissionFarAheadIsFoundWhetherOrNotTheScannerWasRebased) {
    // Submissions 0..69 queued, the command processor begins 70 before any is scanned.
    prep = nullptr;
    setenv("VELMORA_PREP_WORKERS", "1", 1);
    prep = std::make_unique<DrawPreparation>(nullptr);
    unsetenv("VELMORA_PREP_WORKERS");
    Run({}); // primes at submission 0
    prep->EndSubmission();
    std::vector<std::shared_ptr<DrawPreparation::Submission>> held;
    // Hold the scanner off by queuing faster than it needs: the check looks at the front only.
    for (u64 n = 1; n <= 70; ++n) {
        held.push_back(prep->Build(Draw));
        prep->Enqueue(n, held.back());
    }
    prep->BeginSubmission(70, *regs, hash);
    prep->WaitIdle();
    // Either the scanner had caught up (no rebase) or the queue was rebased; the current
    // submission is 70 in both cases and its one slot was handled.
    ASSERT_NE(prep->Current(), nullptr);
    EXPECT_EQ(prep->Current()->number, 70u);
    EXPECT_EQ(prep->Current()->draws[0].Status(), PreparedDraw::Failed);
    prep->EndSubmission();
}

TEST_F(DrawPreparationTest, ASubmissionLetGoLendsItsBuffersToTheNextOne) {
    const Words three = Concat({Draw, SetContext(1, 5), Draw2, Draw});
    auto first = Run(three);
    ASSERT_EQ(first->num_draws, 3u);
    ASSERT_NE(first->draws[0].Status(), PreparedDraw::NotPrepared);
    const PreparedDraw* slots = first->draws.get();
    const u32* words = first->dcb.data();
    prep->EndSubmission();
    first.reset();

    // Fewer draws and words: the same buffers, every slot and flag as new.
    const Words two = Concat({Draw, Draw2});
    auto second = prep->Build(two);
    EXPECT_EQ(second->draw_capacity, 3u);
    EXPECT_GE(second->dcb.capacity(), three.size());
    EXPECT_EQ(second->draws.get(), slots);
    EXPECT_EQ(second->dcb.data(), words);
    EXPECT_EQ(second->dcb, two);
    EXPECT_EQ(second->num_draws, 2u);
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_EQ(second->draws[i].Status(), PreparedDraw::NotPrepared) << i;
    }
    EXPECT_FALSE(second->scanned || second->claimed || second->finished || second->clear_state);
    EXPECT_TRUE(second->arena_blocks.empty());
    // Prepared again from scratch.
    prep->Enqueue(number, second);
    prep->BeginSubmission(number++, *regs, hash);
    prep->WaitIdle();
    EXPECT_EQ(second->draws[1].Status(), PreparedDraw::Failed);
    prep->EndSubmission();
    second.reset();

    // More draws than the slots held: a larger array.
    auto third = prep->Build(Concat({three, three}));
    EXPECT_EQ(third->num_draws, 6u);
    EXPECT_GE(third->draw_capacity, 6u);
    // A submission may outlive the preparation that built it.
    prep.reset();
    third.reset();
}

// Resident memory of the process in bytes.
u64 ResidentBytes() {
    std::ifstream statm{"/proc/self/statm"};
    u64 pages = 0;
    u64 resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<u64>(sysconf(_SC_PAGESIZE));
}

// After a burst of 16 large submissions, all in flight at once and then let go, the idle process
// keeps at most 48 MiB more than before it: the pool keeps neither a large draw array (20,000
// draws, about 300 MiB in all) nor a large command copy (8 MiB of NOPs around two draws, 128 MiB).
TEST_F(DrawPreparationTest, ABurstOfLargeSubmissionsGivesItsMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
#endif
    constexpr u32 Submissions = 16;
    constexpr u64 Bound = u64{48} << 20;
    struct Case {
        const char* name;
        Words dcb;
        u32 draws;
    };
    std::vector<Case> cases;
    {
        constexpr u32 Draws = 20000;
        Words many_draws;
        many_draws.reserve(Draws * Draw.size());
        for (u32 i = 0; i < Draws; ++i) {
            many_draws.insert(many_draws.end(), Draw.begin(), Draw.end());
        }
        cases.push_back({"draw slots", std::move(many_draws), Draws});
    }
    {
        constexpr u32 NopBody = 0x4000; // the largest count a type-3 header holds
        Words nops = Draw;
        for (u32 i = 0; i < 128; ++i) {
            nops.push_back((3u << 30) | ((NopBody - 1) << 16) |
                           (static_cast<u32>(PM4ItOpcode::Nop) << 8));
            nops.resize(nops.size() + NopBody, 0);
        }
        nops.insert(nops.end(), Draw.begin(), Draw.end());
        cases.push_back({"command copy", std::move(nops), 2});
    }
    // A small submission first, so that the pool and the workers exist before the measure.
    Run(Concat({Draw, Draw}));
    prep->EndSubmission();
    for (const Case& c : cases) {
        const u64 before = ResidentBytes();
        std::vector<std::shared_ptr<DrawPreparation::Submission>> in_flight;
        for (u32 i = 0; i < Submissions; ++i) {
            in_flight.push_back(Run(c.dcb));
            ASSERT_EQ(in_flight.back()->num_draws, c.draws) << c.name;
            prep->EndSubmission();
        }
        const u64 burst = ResidentBytes();
        in_flight.clear();
        const u64 after = ResidentBytes();
        RecordProperty(std::string{c.name} + " burst_mib", static_cast<int>((burst - before) >> 20));
        RecordProperty(std::string{c.name} + " kept_mib", static_cast<int>((after - before) >> 20));
        EXPECT_LE(after, before + Bound)
            << c.name << ": burst " << ((burst - before) >> 20) << " MiB, kept "
            << ((after - before) >> 20) << " MiB";
        // The pooled submissions still serve the next small one.
        auto next = Run(Concat({Draw, Draw2}));
        EXPECT_EQ(next->num_draws, 2u) << c.name;
        prep->EndSubmission();
    }
}

TEST(DrawPreparationOff, NoWorkersNoSubmissionsNoSlots) {
    setenv("VELMORA_PREP_WORKERS", "0", 1);
    DrawPreparation prep{nullptr};
    unsetenv("VELMORA_PREP_WORKERS");
    EXPECT_EQ(prep.NumWorkers(), 0u);
    EXPECT_EQ(prep.Build(Draw), nullptr);
    prep.Enqueue(0, nullptr);
    Regs regs{};
    prep.BeginSubmission(0, regs, 0);
    EXPECT_EQ(prep.NextDraw(), nullptr);
    prep.EndSubmission();
}

} // namespace
