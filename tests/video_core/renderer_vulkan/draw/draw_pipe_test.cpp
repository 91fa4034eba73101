/*
 * Runs the two-stage packet ring with fake callbacks on stage B and checks what comes out the
 * other end. The test thread, or a helper standing in for stage A, reserves a slot with Begin,
 * writes the payload and publishes it with Commit; stage B then calls the callback once per
 * packet, in order. Recorder and RegisterCopy collect the results, which a test reads after a
 * drain or once the pipe is gone. Hold stops stage B inside a packet, so that full rings, waiting
 * drains and pending writes can be observed at a known moment. Later tests carry register chunks
 * through the ring and check the bookkeeping of guest memory writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <array>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "video_core/renderer_vulkan/draw/vk_draw_pipe.h"

namespace {

using Vulkan::DrawPipe;

// The 8 bytes left out are the slot's own overhead. Slots then round up to 64 bytes: a payload of
// 100 takes 128 and one of 200 takes 256, as the position checks below expect.
constexpr u32 FullSlotPayload = DrawPipe::MaxSlot - 8; // a slot of exactly 4 MiB

// A fake recorder: checks each packet's bytes and order, and can hold stage B inside a packet.
struct Recorder {
    std::mutex mutex;
    std::vector<u32> sizes;
    std::vector<const u8*> payloads;
    u32 next_sequence = 0;
    u32 bad_packets = 0;
    // Raised and lowered by the test thread while stage B polls it, hence atomic and outside the
    // mutex.
    std::atomic<bool> hold{false};
    std::atomic<u32> entered{0};

    // Marks every 64th byte and the last one, which shows any overlap of two slots.
    static void Fill(u8* payload, u32 size, u32 sequence) {
        // The factors vary the mark with both packet and place: byte 128 of packet 2 holds 2 * 31
        // + 2 * 7 = 76. A payload shifted by a block or taken from a neighbouring packet therefore
        // does not match.
        for (u32 i = 0; i < size; i += 64) {
            payload[i] = static_cast<u8>(sequence * 31 + i / 64 * 7);
        }
        if (size != 0) {
            payload[size - 1] = static_cast<u8>(sequence);
        }
        // Written last, so the sequence number wins over the marks in the first four bytes.
        // Payloads of 1 to 3 bytes carry only its low byte, and an empty one carries nothing to
        // check.
        if (size >= 4) {
            std::memcpy(payload, &sequence, 4);
        }
    }

    // The packet's number is not read from the payload but counted here from 0, so a lost,
    // repeated or swapped packet shows up as bad bytes. Tests must number their packets from 0
    // without gaps.
    static void Run(void* user, const u8* payload, u32 size) {
        auto& self = *static_cast<Recorder*>(user);
        // Counted before the hold loop; otherwise WaitEntered could not see a packet that is being
        // held.
        self.entered.fetch_add(1);
        while (self.hold.load()) {
            std::this_thread::yield();
        }
        // Taken only after the hold loop, so a held packet does not block a test that locks the
        // mutex.
        std::scoped_lock lock{self.mutex};
        const u32 sequence = self.next_sequence++;
        // Starts from the received bytes and rewrites only the marks, so the unmarked bytes, which
        // Fill leaves undefined, compare equal to themselves.
        std::vector<u8> expected(payload, payload + size);
        Fill(expected.data(), size, sequence);
        if (size != 0 && std::memcmp(expected.data(), payload, size) != 0) {
            ++self.bad_packets;
        }
        self.sizes.push_back(size);
        self.payloads.push_back(payload);
    }
};

// Holds stage B inside its next packet until released or destroyed (before the pipe).
struct Hold {
    // The count is read before the hold goes up. Read afterwards, it could already include the
    // packet that gets held, and WaitEntered would wait for a second one that cannot come.
    explicit Hold(Recorder& recorder_) : recorder{recorder_}, entered{recorder_.entered.load()} {
        recorder.hold = true;
    }
    // Also covers a test that leaves early on a failed assertion: stage B must be let go before
    // the pipe is destroyed, so declare a Hold after its pipe.
    ~Hold() {
        Release();
    }
    void Release() {
        recorder.hold = false;
    }
    // Returns once stage B is inside the held packet.
    void WaitEntered() const {
        while (recorder.entered.load() == entered) {
            std::this_thread::yield();
        }
    }
    Recorder& recorder;
    u32 entered;
};

// The payload is filled between Begin and Commit, since stage B may read the slot as soon as it is
// committed.
void Post(DrawPipe& pipe, u32 size, u32 sequence) {
    u8* payload = pipe.Begin(size);
    Recorder::Fill(payload, size, sequence);
    pipe.Commit(size);
}

TEST(DrawPipe, RandomPayloadsArriveWholeAndInOrderAcrossLaps) {
    Recorder recorder;
    std::vector<u32> sent;
    {
        DrawPipe pipe{&Recorder::Run, &recorder};
        std::mt19937 random{49};
        std::uniform_int_distribution<u32> small{0, 4096};
        std::uniform_int_distribution<u32> large{4096, 300000};
        for (u32 i = 0; i < 4000; ++i) {
            u32 size = (i % 10 == 9) ? large(random) : small(random);
            // Eight full slots over the 4000 packets, at 250, 750 and so on up to 3750: 32 MiB, or
            // two laps of the 16 MiB ring, by themselves.
            if (i % 500 == 250) {
                size = FullSlotPayload;
            }
            sent.push_back(size);
            Post(pipe, size, i);
        }
        pipe.Drain(Vulkan::DrainRasterizer);
        EXPECT_EQ(pipe.ReadPosition(), pipe.WritePosition());
        // Positions keep growing across laps instead of wrapping to 0, so they also measure how
        // much went through the ring.
        EXPECT_GT(pipe.WritePosition(), 4 * DrawPipe::RingSize);
        EXPECT_EQ(pipe.Packets(), sent.size());
    }
    EXPECT_EQ(recorder.sizes, sent);
    EXPECT_EQ(recorder.bad_packets, 0u);
}

// Stage A posts with pauses around stage B's spin time, so that packets meet stage B spinning,
// falling asleep and asleep; it drains at random points and fills the ring with large slots. A
// drain returns only after every packet and the idle work that followed the last one.
TEST(DrawPipe, StagesRacingThroughSleepsDrainsAndFullRingsLoseNoPacket) {
    // Adds the number of packets recorded when the idle callback last ran.
    struct IdleRecorder : Recorder {
        size_t recorded_at_idle = 0;
    } recorder;
    std::vector<u32> sent;
    u32 drains = 0;
    {
        // Run casts its void pointer straight to Recorder, so the pointer passed must be the base
        // one. The idle callback goes back the same way, first to Recorder and then down to
        // IdleRecorder.
        Recorder* const base = &recorder;
        DrawPipe pipe{&Recorder::Run, base, [](void* user) {
                          auto& self = *static_cast<IdleRecorder*>(static_cast<Recorder*>(user));
                          std::scoped_lock lock{self.mutex};
                          self.recorded_at_idle = self.sizes.size();
                      }};
        std::mt19937 random{4949};
        for (u32 i = 0; i < 2500; ++i) {
            const u32 pick = random() % 100;
            // About 85% of the packets stay under 4 KiB, 14% reach up to some 300 KB and 1% take a
            // full slot.
            const u32 size = pick < 85   ? random() % 4096
                             : pick < 99 ? 4096 + random() % 300000
                                         : FullSlotPayload;
            sent.push_back(size);
            Post(pipe, size, i);
            const u32 action = random() % 64;
            // One packet in 64 is followed by a drain, about 39 in the whole run; seven in 64 are
            // followed by a pause of up to 299 microseconds.
            if (action == 0) {
                pipe.Drain(Vulkan::DrainRasterizer);
                ++drains;
                std::scoped_lock lock{recorder.mutex};
                ASSERT_EQ(recorder.sizes.size(), sent.size()) << i;
                // Equal only if the idle callback ran after the last packet and before the drain
                // returned.
                ASSERT_EQ(recorder.recorded_at_idle, sent.size()) << i;
            } else if (action < 8) {
                const auto until = std::chrono::steady_clock::now() +
                                   std::chrono::microseconds{random() % 300};
                // Spins rather than sleeps, because a sleep of a few microseconds can last much
                // longer and would miss the moments aimed at.
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        }
        pipe.Drain(Vulkan::DrainRasterizer);
        EXPECT_EQ(pipe.ReadPosition(), pipe.WritePosition());
        EXPECT_GT(pipe.WritePosition(), 2 * DrawPipe::RingSize);
    }
    EXPECT_GT(drains, 0u);
    EXPECT_EQ(recorder.sizes, sent);
    EXPECT_EQ(recorder.bad_packets, 0u);
}

TEST(DrawPipe, SlotThatMissesTheLapEndStartsTheNextLap) {
    Recorder recorder;
    DrawPipe pipe{&Recorder::Run, &recorder};
    u32 sequence = 0;
    // Three full slots and one of 4 MiB - 64 leave 64 bytes of the lap.
    for (u32 i = 0; i < 3; ++i) {
        Post(pipe, FullSlotPayload, sequence++);
    }
    Post(pipe, FullSlotPayload - 64, sequence++);
    ASSERT_EQ(pipe.WritePosition(), DrawPipe::RingSize - 64);
    // 100 + 8 bytes round up to 128, more than the 64 left. The slot moves to the next lap and the
    // skipped 64 bytes count in the write position: RingSize - 64 + 64 + 128.
    Post(pipe, 100, sequence++);
    EXPECT_EQ(pipe.WritePosition(), DrawPipe::RingSize + 128);
    pipe.Drain(Vulkan::DrainRasterizer);
    std::scoped_lock lock{recorder.mutex};
    ASSERT_EQ(recorder.payloads.size(), 5u);
    EXPECT_EQ(recorder.payloads[4], recorder.payloads[0]); // ring offset 0 again
    EXPECT_EQ(recorder.sizes[4], 100u);
    EXPECT_EQ(recorder.bad_packets, 0u);
}

// Posting runs on its own thread because the fifth Begin blocks until this thread releases stage
// B.
TEST(DrawPipe, StageASpinsOnAFullRingUntilStageBFreesSpace) {
    Recorder recorder;
    DrawPipe pipe{&Recorder::Run, &recorder};
    Hold hold{recorder};
    std::atomic<u32> posted{0};
    std::thread stage_a{[&] {
        for (u32 i = 0; i < 6; ++i) {
            Post(pipe, FullSlotPayload, i);
            posted.fetch_add(1);
        }
    }};
    hold.WaitEntered();
    // Four slots fill the ring while stage B holds the first: the fifth waits.
    while (posted.load() < 4) {
        std::this_thread::yield();
    }
    // Gives the fifth post time to slip through if Begin did not wait; without the pause the count
    // could be 4 by mere timing.
    std::this_thread::sleep_for(std::chrono::milliseconds{100});
    EXPECT_EQ(posted.load(), 4u);
    hold.Release();
    stage_a.join();
    EXPECT_EQ(posted.load(), 6u);
    pipe.Drain(Vulkan::DrainRasterizer);
    EXPECT_EQ(recorder.sizes.size(), 6u);
    EXPECT_EQ(recorder.bad_packets, 0u);
}

// GoogleTest runs suites whose name ends in DeathTest first, before other tests have started
// threads. The pipe is built inside the checked statement, so its stage B thread belongs to the
// child process that exits.
TEST(DrawPipeDeathTest, SlotAbove4MiBIsFatal) {
    const auto oversized = [] {
        Recorder recorder;
        DrawPipe pipe(&Recorder::Run, &recorder);
        pipe.Begin(FullSlotPayload + 1);
    };
    EXPECT_EXIT(oversized(), testing::ExitedWithCode(23), "vk_draw_pipe.*Begin.*Assertion Failed!");
}

TEST(DrawPipe, StageBIsItsOwnNamedThread) {
    struct Seen {
        bool on_stage_b = false;
        // Linux limits a thread name to 15 characters and a terminating zero, so the expected name
        // below is cut after "Dra".
        char name[16] = {};
        u32 tid = 0;
    } seen;
    {
        DrawPipe pipe{[](void* user, const u8*, u32) {
                          auto& s = *static_cast<Seen*>(user);
                          s.on_stage_b = DrawPipe::on_stage_b;
                          pthread_getname_np(pthread_self(), s.name, sizeof(s.name));
                          s.tid = static_cast<u32>(gettid());
                      },
                      &seen};
        // An empty payload still makes a packet, and the callback runs for it.
        pipe.Begin(0);
        pipe.Commit(0);
        pipe.Drain(Vulkan::DrainRasterizer);
        EXPECT_EQ(pipe.ThreadId(), seen.tid);
    }
    EXPECT_TRUE(seen.on_stage_b);
    // The flag differs by thread: set where the callback ran, clear on the thread running the
    // test.
    EXPECT_FALSE(DrawPipe::on_stage_b);
    EXPECT_STREQ(seen.name, "velmoraport:Dra");
}

TEST(DrawPipe, DrainWaitsForTheLastPacketAndCountsOnlyRealWaits) {
    Recorder recorder;
    DrawPipe pipe{&Recorder::Run, &recorder};
    // Nothing was posted, so the drain has nothing to wait for and reports 0.
    EXPECT_EQ(pipe.Drain(Vulkan::DrainDraw), 0u);
    Hold hold{recorder};
    Post(pipe, 64, 0);
    hold.WaitEntered();
    // The drain blocks this thread, so another one must release stage B. The 20 ms let the drain
    // start waiting first; released too early, it could find the ring empty and return 0.
    std::thread release{[&] {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
        hold.Release();
    }};
    EXPECT_GT(pipe.Drain(Vulkan::DrainDraw), 0u);
    release.join();
    EXPECT_EQ(pipe.ReadPosition(), pipe.WritePosition());
    EXPECT_EQ(recorder.sizes.size(), 1u);
}

// Stage A's side of the register copy: a register file whose writes mark dirty chunks, posted
// as packets that carry the changed chunks (and, verifying, the whole file).
struct RegisterStream {
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    AmdGpu::RegDirty dirty;
    // Scratch space for the numbers of the chunks taken; only the first count entries are valid
    // after TakeDirtyChunks.
    std::array<u16, AmdGpu::RegDirty::NumChunks> chunks{};

    // Size and contents must come from the same source: DrawPacketSize sets the slot that
    // WriteDrawPacket then fills. The caller may change the registers as soon as this returns, so
    // the packet has to hold copies.
    void Post(DrawPipe& pipe, bool verify) {
        bool clear_state = false;
        const u32 count = Vulkan::TakeDirtyChunks(dirty, chunks, clear_state);
        Vulkan::PacketSource source;
        source.kind = Vulkan::PacketKind::SpecialPass;
        source.regs = regs.get();
        source.clear_state = clear_state;
        source.chunks = std::span{chunks.data(), count};
        source.verify = verify;
        const u32 size = Vulkan::DrawPacketSize(source);
        Vulkan::WriteDrawPacket(pipe.Begin(size), source);
        pipe.Commit(size);
    }
};

// Stage B's side: applies each packet to its own copy and checks it against the full file.
struct RegisterCopy {
    std::unique_ptr<AmdGpu::Regs> regs = std::make_unique<AmdGpu::Regs>();
    u32 packets = 0;
    u32 chunks = 0;
    u32 differing = 0;
    bool corrupt_next = false;

    static void Run(void* user, const u8* payload, u32 size) {
        auto& self = *static_cast<RegisterCopy*>(user);
        const Vulkan::DrawPacketView view = Vulkan::ReadDrawPacket(payload, size);
        Vulkan::ApplyRegisterChunks(view, *self.regs);
        // The corruption comes after the chunks are applied and before the check, so no chunk of
        // this packet can repair it.
        if (self.corrupt_next) {
            self.corrupt_next = false;
            self.regs->reg_array[0x2C0B] ^= 1;
        }
        self.differing += Vulkan::VerifyRegisterCopy(view, *self.regs);
        self.chunks += view.header->num_chunks;
        ++self.packets;
    }
};

TEST(DrawPipeVerify, StageBCopyMatchesEveryPacketsRegisterFile) {
    EXPECT_EQ(Vulkan::PipeVerifyInterval("1"), 1u);
    EXPECT_EQ(Vulkan::PipeVerifyInterval("16"), 16u);
    // Text that is not a number gives 0, like an unset variable.
    EXPECT_EQ(Vulkan::PipeVerifyInterval("yes"), 0u);
    EXPECT_EQ(Vulkan::PipeVerifyInterval(nullptr), 0u);

    RegisterStream stage_a;
    RegisterCopy stage_b;
    std::mt19937 random{12103};
    std::uniform_int_distribution<u32> index{0, AmdGpu::Regs::NumRegs - 1};
    stage_a.regs->SetDefaults();
    for (u32 i = 0; i < 200; ++i) {
        // These writes are not marked dirty, so stage B can only learn of them through the seed
        // copy below.
        stage_a.regs->reg_array[index(random)] = random();
    }
    testing::internal::CaptureStdout();
    {
        DrawPipe pipe{&RegisterCopy::Run, &stage_b};
        // The seed copy, as the first packet finds it.
        *stage_b.regs = *stage_a.regs;
        // Both sides are equal at this point, so tracking starts again from nothing.
        stage_a.dirty = {};
        for (u32 packet = 0; packet < 300; ++packet) {
            // Happens at packets 50, 147 and 244. With at most 7 registers written per packet, no
            // more than 300 * 7 + 3 * NumChunks chunks can travel, which stays under the bound
            // checked at the end.
            if (packet % 97 == 50) {
                stage_a.regs->SetDefaults();
                stage_a.dirty.MarkAll();
            }
            for (u32 i = random() % 8; i > 0; --i) {
                const u32 reg = index(random);
                stage_a.regs->reg_array[reg] = random();
                // Each write needs its mark: an unmarked one would stay out of the chunks, and the
                // check on stage B would find its copy stale.
                stage_a.dirty.MarkRegister(reg);
            }
            stage_a.Post(pipe, true);
        }
        pipe.Drain(Vulkan::DrainRasterizer);
    }
    // A mismatch prints a line, so silence is part of the result.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(stage_b.packets, 300u);
    EXPECT_EQ(stage_b.differing, 0u);
    EXPECT_EQ(std::memcmp(stage_b.regs.get(), stage_a.regs.get(), sizeof(AmdGpu::Regs)), 0);
    // The first packet after the seed carries no chunks.
    EXPECT_LT(stage_b.chunks, 300u * 8 + 4 * AmdGpu::RegDirty::NumChunks);
}

TEST(DrawPipeVerify, ReportsAChunkThatStageBGotWrong) {
    RegisterStream stage_a;
    RegisterCopy stage_b;
    testing::internal::CaptureStdout();
    {
        DrawPipe pipe{&RegisterCopy::Run, &stage_b};
        // Set before the packet is posted, while stage B has nothing to run. The register starts
        // at 0 and flipping its lowest bit makes it 1, the pair of values in the expected message.
        stage_b.corrupt_next = true;
        stage_a.Post(pipe, true);
        pipe.Drain(Vulkan::DrainRasterizer);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Draw pipe: register copy differs at word 0x2c0b (0x1 vs 0)\n");
    EXPECT_EQ(stage_b.differing, 1u);
}

// A write noted for a packet stays pending while stage B is still inside that packet, through
// the periodic pruning, and also when the packet's slot opened the next lap.
// The statistics block: at a 1024th packet once five seconds have passed since the window began,
// with the drain that waited under its reason and its calling site.
TEST(DrawPipeStats, PrintedOnceAFiveSecondWindowHasPassed) {
    setenv("VELMORA_FRAME_STATS", "1", 1); // read once, by the first print or booked drain
    Recorder recorder;
    DrawPipe pipe{&Recorder::Run, &recorder};
    u32 sequence = 0;
    const auto post = [&](u32 count) {
        for (u32 i = 0; i < count; ++i) {
            Post(pipe, 16, sequence++);
            pipe.PrintStats();
        }
    };
    testing::internal::CaptureStdout();
    post(1024); // the window begins
    {
        Hold hold{recorder};
        Post(pipe, 16, sequence++);
        hold.WaitEntered();
        std::thread release{[&] {
            std::this_thread::sleep_for(std::chrono::milliseconds{80});
            hold.Release();
        }};
        // The drain runs first, as an argument, and what it returns is booked under the site's
        // name and line.
        pipe.NoteDrainSite("Flush", 261, pipe.Drain(Vulkan::DrainDraw));
        release.join();
    }
    // 1024 packets, the held one and these 1022 make 2047, so the next one after the sleep is the
    // 2048th and prints the block.
    post(1023 - 1); // one short of the 2048th packet
    std::this_thread::sleep_for(std::chrono::milliseconds{5100});
    post(1);
    // Reaches the 3072nd packet, but the new window is far from five seconds old, so no second
    // block may appear.
    post(1024);
    pipe.Drain(Vulkan::DrainRasterizer);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("VELMORA_FRAME_STATS");

    std::vector<std::string> lines;
    // Splits at newlines; a newline at the very end adds no empty line, since start then equals
    // the size.
    for (size_t start = 0; start < out.size();) {
        const size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << out;
    // rfind from position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(lines[0].rfind("Draw pipe: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" draws/s pipelined, 0 drains/s that waited, stage A waited "),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1].rfind("  drains by reason/s: draw=0 (", 0), 0u) << lines[1];
    // The hold of about 80 ms in a window of a little over five seconds is some 1.5%, above the
    // 0.5% needed to be listed. The same single drain rounds to 0 per second in the lines above.
    EXPECT_EQ(lines[2].rfind("  stage A waits over 0.5%: Flush:261 ", 0), 0u) << lines[2];
    EXPECT_EQ(recorder.bad_packets, 0u);
}

TEST(PendingWrites, StayPendingUntilStageBHasPassedTheirPacket) {
    struct Case {
        const char* name;
        bool next_lap;
    };
    for (const Case& c : {Case{"same lap", false}, Case{"next lap", true}}) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        DrawPipe pipe{&Recorder::Run, &recorder};
        Vulkan::PendingWrites pending;
        u32 sequence = 0;
        // Leaves 64 bytes of the lap. The write is then noted at RingSize - 64 while its 256-byte
        // slot starts at RingSize, so the position noted lies before the slot, and comparing it
        // with the read position would call the write finished too early.
        if (c.next_lap) {
            for (u32 i = 0; i < 3; ++i) {
                Post(pipe, FullSlotPayload, sequence++);
            }
            Post(pipe, FullSlotPayload - 64, sequence++);
            // Stage B must be idle before the hold, or the hold could catch one of these packets
            // instead of the writing one.
            pipe.Drain(Vulkan::DrainRasterizer);
        }
        Hold hold{recorder};
        pending.Note(0x10000, 0x100, pipe.WritePosition());
        // Takes the pending writes as well as the pipe, so that a write noted just before still
        // counts when the slot moves to the next lap.
        u8* payload = Vulkan::BeginPacket(pipe, pending, 200);
        Recorder::Fill(payload, 200, sequence++);
        pipe.Commit(200);
        hold.WaitEntered();
        // Stage B is recording the writing packet.
        ASSERT_EQ(pipe.ReadPosition(), pipe.WritePosition() - 256);
        for (u32 check = 0; check < 130; ++check) {
            // The range 0x100F0 to 0x10110 shares its first 16 bytes with the write, which ends at
            // 0x10100.
            ASSERT_TRUE(pending.Overlaps(0x100F0, 0x20, pipe.ReadPosition())) << check;
        }
        // Ends are exclusive: a range starting where the write stops does not overlap it.
        EXPECT_FALSE(pending.Overlaps(0x10100, 0x20, pipe.ReadPosition()));
        hold.Release();
        pipe.Drain(Vulkan::DrainRasterizer);
        EXPECT_FALSE(pending.Overlaps(0x100F0, 0x20, pipe.ReadPosition()));
        // Overlaps also prunes from time to time; 64 calls are enough to include a pruning, which
        // must drop the finished entry.
        for (u32 check = 0; check < 64; ++check) {
            pending.Overlaps(0x100F0, 0x20, pipe.ReadPosition());
        }
        EXPECT_TRUE(pending.Entries().empty());
    }
}

TEST(PendingWrites, TouchingWritesMergeUnderTheNewestPosition) {
    Vulkan::PendingWrites pending;
    pending.Note(0x1000, 0x100, 64);
    pending.Note(0x1100, 0x100, 128); // touches the first: one entry, stamped 128
    pending.Note(0x9000, 0x10, 192);
    ASSERT_EQ(pending.Entries().size(), 2u);
    EXPECT_EQ(pending.Entries()[0].begin, 0x1000u);
    EXPECT_EQ(pending.Entries()[0].end, 0x1200u);
    EXPECT_EQ(pending.Entries()[0].position, 128u);
    // Stage B has passed 64 but is at 128.
    EXPECT_TRUE(pending.Overlaps(0x1000, 4, 128));
    // The merged entry is pending up to and including position 128 and done beyond it. The first
    // write is thus kept longer than its own position 64 requires, but neither is dropped early.
    EXPECT_FALSE(pending.Overlaps(0x1000, 4, 192));
    EXPECT_TRUE(pending.Overlaps(0x9008, 4, 192));
    // The range lies in the gap between the entries, so even position 0, where both are still
    // pending, gives no overlap.
    EXPECT_FALSE(pending.Overlaps(0x5000, 0x1000, 0));
}

} // namespace
