/*
 * Exercises the sound graph's objects through its C entry points: systems own racks, racks own
 * voices, and voices are driven by parameter chains, block sets and events. The tests take a
 * system from the fixture, build racks and voices on it, act on them and then read the object
 * fields directly, so they pin the internal state as well as the return codes. Objects are made in
 * the order system, rack, voice, and a destroyed handle is used again just to see it refused. Log
 * lines, resident memory and standard output are checked where the effect shows nowhere else.
 */
#include <array>
#include <cmath>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "runtime/core/low_heap.h"
#include "runtime/core/imports.h"
#include "runtime/services/network.h"
#include "tests/runtime/services/ngs2_fixture.h"

namespace {

using namespace ngs2_test;

class Ngs2Objects : public Ngs2Test {};

// An absent options block and a maximum of 0 both give one voice, 7 is taken as it is, and 5000 is
// cut to 4096. Valid voice indexes run from 0 to the count minus 1, so index 7 of a 7-voice rack
// is refused with kErrVoice.
TEST_F(Ngs2Objects, RackVoiceCountsFollowTheOptions) {
    struct Case {
        bool options;
        u32 maximum;
        u32 voices;
    };
    const Case cases[] = {{true, 0, 1}, {false, 0, 1}, {true, 5000, 4096}, {true, 7, 7}};
    for (const Case& c : cases) {
        u8 options[64] = {};
        // The voice maximum sits at byte 32 of the options. In the row without options the value
        // is still written but a null pointer is passed, so it has no effect.
        std::memcpy(options + 32, &c.maximum, 4);
        Ngs2Rack* r = nullptr;
        ASSERT_EQ(ngs2_rack_create(system, 0x2000, c.options ? options : nullptr, nullptr, &r), 0);
        EXPECT_EQ(r->voice_count, c.voices);
        Ngs2Voice* v = nullptr;
        EXPECT_EQ(ngs2_rack_voice(r, c.voices - 1, &v), 0);
        EXPECT_EQ(v->index, c.voices - 1);
        EXPECT_EQ(v->channels, 8u);
        EXPECT_EQ(static_cast<u32>(ngs2_rack_voice(r, c.voices, &v)), ngs2::kErrVoice);
        EXPECT_EQ(ngs2_rack_destroy(r, nullptr), 0);
    }
}

TEST_F(Ngs2Objects, VoicesStartWithTheirRackDefaults) {
    Ngs2Rack* sampler = rack(ngs2::kRackSampler);
    Ngs2Rack* master0 = rack(ngs2::kRackMastering);
    Ngs2Rack* master1 = rack(ngs2::kRackMastering, 2);
    // Serials follow the order of creation, so the two racks must be made one after the other with
    // nothing in between.
    EXPECT_EQ(sampler->serial + 1, master0->serial);
    EXPECT_EQ(voice(sampler)->channels, 2u);
    EXPECT_EQ(voice(master0)->buffer_index, 0u);
    EXPECT_EQ(voice(master1, 1)->buffer_index, 1u);
    const Ngs2Voice* v = voice(sampler);
    EXPECT_EQ(v->pitch, 1.0f);
    for (u32 p = 0; p < 4; ++p) {
        EXPECT_EQ(v->port_volume[p], 1.0f);
        EXPECT_EQ(v->port_matrix[p], -1);
        EXPECT_EQ(v->port_destination[p], nullptr);
    }
    EXPECT_GE(reinterpret_cast<u64>(v), low_heap::kBase);
    // Racks are linked in creation order: the first one made stays at the head and later ones
    // follow through next.
    EXPECT_EQ(system->racks, sampler);
    EXPECT_EQ(sampler->next, master0);
}

TEST_F(Ngs2Objects, ChainsEndAtNextZeroAndSkipShortBlocks) {
    // Volumes start at 1.0, so a port that still reads 1.0 below is one the chain did not touch.
    Ngs2Voice* v = voice(rack(0x2000));
    // The first block ends the chain: the second is never applied.
    control(v, Chain{}.add(2, 0u, 0.5f).add(2, 1u, 0.25f).end_after_first());
    EXPECT_EQ(v->port_volume[0], 0.5f);
    EXPECT_EQ(v->port_volume[1], 1.0f);
    // A block of size 6 is skipped and the chain goes on.
    control(v, Chain{}.raw(2, 6).add(2, 2u, 0.75f));
    EXPECT_EQ(v->port_volume[2], 0.75f);
    // A volume block too short for its fields changes nothing.
    control(v, Chain{}.add(2, 3u).add(2, 1u, 0.125f));
    EXPECT_EQ(v->port_volume[3], 1.0f);
    EXPECT_EQ(v->port_volume[1], 0.125f);
    EXPECT_EQ(ngs2_voice_control(v, nullptr), 0);
}

// Two policies meet here. Volumes and levels outside -4 to 4 are clamped to the nearer limit,
// while a bad port, pitch, matrix index or count leaves the old value standing.
TEST_F(Ngs2Objects, ParametersAreClampedOrIgnored) {
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    Ngs2Voice* sub = voice(rack(0x2000));
    control(v, Chain{}.add(2, 0u, 9.5f).add(2, 1u, -7.0f).add(2, 9u, 0.5f));
    EXPECT_EQ(v->port_volume[0], 4.0f);
    EXPECT_EQ(v->port_volume[1], -4.0f);
    // A matrix number above 7 or below 0 ends as -1, which is also the starting value, while 7 is
    // the highest that is kept.
    control(v, Chain{}.add(3, 0u, 8).add(3, 1u, 7).add(3, 2u, -3));
    EXPECT_EQ(v->port_matrix[0], -1);
    EXPECT_EQ(v->port_matrix[1], 7);
    EXPECT_EQ(v->port_matrix[2], -1);
    // A pitch of 16 is dropped rather than cut to some maximum, which is why the starting 1.0 is
    // expected after each of the three.
    for (const float pitch : {16.0f, 0.0f, -1.0f}) {
        control(v, Chain{}.add(0x10000005, pitch));
        EXPECT_EQ(v->pitch, 1.0f) << pitch;
    }
    control(v, Chain{}.add(0x10000005, 0.5f));
    EXPECT_EQ(v->pitch, 0.5f);
    // Nine channels are outside the range for a wave, and the sampler falls back to one instead of
    // keeping its former two.
    sampler_setup(v, ngs2::kWavePcm16, 9, 48000);
    EXPECT_EQ(v->wave_channels, 1u);
    EXPECT_EQ(v->channels, 1u);
    sampler_setup(v, ngs2::kWaveFloat, 6, 44100, 0x1234);
    EXPECT_EQ(v->wave_type, ngs2::kWaveFloat);
    EXPECT_EQ(v->channels, 6u);
    EXPECT_EQ(v->wave_rate, 44100u);
    EXPECT_EQ(v->wave_config, 0x1234u);
    // Channel counts of submixers: 1 to 8 only.
    control(sub, Chain{}.add(0x20000000, 0u).add(0x20010000, 3u));
    EXPECT_EQ(sub->channels, 3u);
    // Nine is ignored and the 3 set just before survives; there is no clamp to 8.
    control(sub, Chain{}.add(0x30000000, 9u));
    EXPECT_EQ(sub->channels, 3u);
    // Level matrices: clamped levels, bad matrix or count skipped.
    const float levels[3] = {0.5f, 5.0f, -6.0f};
    // The first block stores three levels in matrix 2, with 5.0 and -6.0 clamped to 4.0 and -4.0.
    // Matrix 8 is past the last index and 65 levels are more than the 64 a matrix holds, so matrix
    // 0 keeps a count of 0.
    control(sub, Chain{}
                     .add(1, 2u, 3u, address(levels))
                     .add(1, 8u, 1u, address(levels))
                     .add(1, 0u, 65u, address(levels)));
    EXPECT_EQ(sub->level_count[2], 3u);
    EXPECT_EQ(sub->level[2][1], 4.0f);
    EXPECT_EQ(sub->level[2][2], -4.0f);
    EXPECT_EQ(sub->level_count[0], 0u);
    // Channel-pair entries set matrix 0.
    const struct {
        u32 in, out;
        float level;
    } entries[] = {{1, 0, 0.5f}, {0, 1, 9.0f}, {8, 0, 1.0f}};
    // An entry lands at out * 8 + in: in 1, out 0 goes to index 1, and in 0, out 1 goes to index
    // 8, where 9.0 is clamped to 4.0. The count becomes 64, the full 8 by 8 matrix, however few
    // entries are given.
    control(sub, Chain{}.add(0x20010001, 2u, 1u, address(entries)));
    EXPECT_EQ(sub->level_count[0], 64u);
    EXPECT_EQ(sub->level[0][1], 0.5f);
    EXPECT_EQ(sub->level[0][8], 4.0f);
    // User callback and mastering buffer index.
    control(sub, Chain{}.add(0x20000004, u64{0x1234}, u64{1}, u64{2}, u64{3}).add(0x30000005, 5u));
    EXPECT_EQ(sub->callback, 0x1234u);
    EXPECT_EQ(sub->user[2], 3u);
    EXPECT_EQ(sub->buffer_index, 5u);
}

// A destination handle comes from the caller as a plain number, so it has to be checked against
// the live voices before it is stored.
TEST_F(Ngs2Objects, DestinationsMustBeLiveVoices) {
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    Ngs2Voice* sub = voice(rack(0x2000));
    connect(v, 1, sub);
    EXPECT_EQ(v->port_destination[1], sub);
    u32 on_stack = ngs2::kTagVoice;
    // The four handles fail in different ways: the right tag at an address outside the heap, one
    // byte past a live voice, an address far too low, and a live object of another kind.
    const u64 bad[] = {address(&on_stack), address(sub) + 1, 0x10, address(system)};
    for (const u64 handle : bad) {
        // Connecting a good voice first makes the null below meaningful: a refused handle clears
        // the port, it does not leave the earlier destination in place.
        connect(v, 1, sub);
        control(v, Chain{}.add(5, 1u, 0u, handle));
        EXPECT_EQ(v->port_destination[1], nullptr) << std::hex << handle;
    }
}

// The queue holds 64 blocks. A longer set is cut to its first 64 and logged, not refused, and the
// voice is still made ready to start.
TEST_F(Ngs2Objects, SeventyBlocksKeepSixtyFourAndSayIt) {
    const std::string log = log_on();
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    sampler_setup(v, ngs2::kWavePcm16, 2, 48000);
    std::vector<Ngs2Block> blocks(70, Ngs2Block{0, 0x40000, 0, 0, 0, 0, 7});
    // Sixteen bytes are enough behind blocks that claim 262144, because this test never renders
    // and only the addresses are compared.
    static const u8 data[16] = {};
    set_blocks(v, data, 0, blocks);
    EXPECT_EQ(v->queued, 64u);
    EXPECT_EQ(v->fresh, 1u);
    EXPECT_EQ(v->start_pending, 1u);
    // With offset 0 in the blocks, the last slot points at the start of the data, which shows that
    // slot 63 was filled.
    EXPECT_EQ(v->block_data[63], address(data));
    EXPECT_EQ(v->new_stream[0], 1);
    const std::string text = read_text(log);
    EXPECT_NE(text.find("ngs2.blocks_truncated rack=0x1000/"), std::string::npos) << text;
    EXPECT_NE(text.find("voice=0 count=70 kept=64 append=0"), std::string::npos) << text;
    EXPECT_NE(text.find(" b0{off=0 size=262144 rep=0 skip=0 samples=0 user=0x7}"), std::string::npos);
}

TEST_F(Ngs2Objects, AppendingNeedsAPlayingStreamingVoice) {
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    sampler_setup(v, ngs2::kWavePcm16, 1, 48000);
    static const u8 data[64] = {};
    const std::vector<Ngs2Block> two(2, Ngs2Block{0, 32, 0, 0, 0, 0, 0});
    // Not streaming: flags 1 replace the queue.
    set_blocks(v, data, 0, two);
    // The voice already holds two blocks but is not streaming yet, so the queue stays at 2 instead
    // of growing to 4. Bit 0 of the flags turns streaming on and leaves the set open.
    set_blocks(v, data, 1, two);
    EXPECT_EQ(v->queued, 2u);
    EXPECT_EQ(v->streaming, 1u);
    EXPECT_EQ(v->final_set, 0u);
    // Streaming and playing: appended, and flag bit 0 clear marks the final set.
    event(v, 0);
    EXPECT_EQ(v->playing, 1u);
    // Two queued and two appended make 4. The first appended slot, index 2, is not marked as a new
    // stream, so it continues the one before it.
    set_blocks(v, data, 2, two);
    EXPECT_EQ(v->queued, 4u);
    EXPECT_EQ(v->final_set, 1u);
    EXPECT_EQ(v->new_stream[2], 0);
    // Replacing keeps it playing.
    set_blocks(v, data, 0, two);
    EXPECT_EQ(v->queued, 2u);
    EXPECT_EQ(v->playing, 1u);
    EXPECT_EQ(v->streaming, 0u);
}

// Events act on the state the previous one left, so the order of the steps matters. Event 1 stops
// a sampler but pauses a mastering voice, which then counts as both playing and paused until event
// 4 resumes it.
TEST_F(Ngs2Objects, EventsChangePlayingAndPaused) {
    Ngs2Voice* s = voice(rack(ngs2::kRackSampler));
    Ngs2Voice* m = voice(rack(ngs2::kRackMastering));
    struct Step {
        Ngs2Voice* v;
        u32 event;
        u32 playing, paused;
    };
    const Step steps[] = {{s, 4, 1, 0}, {s, 1, 0, 0}, {s, 5, 1, 0}, {s, 6, 1, 0}, {s, 2, 0, 0},
                          {m, 0, 1, 0}, {m, 1, 1, 1}, {m, 4, 1, 0}, {m, 3, 0, 0}};
    for (const Step& step : steps) {
        event(step.v, step.event);
        EXPECT_EQ(step.v->playing, step.playing) << step.event;
        EXPECT_EQ(step.v->paused, step.paused) << step.event;
    }
    // With the variable set and the state reset, event 1 leaves the sampler at playing 1 and
    // paused 1, where the table above expects 0 and 0. The voice made before the reset goes on
    // taking events.
    setenv("VELMORA_NGS2_EVENT1_PAUSES", "1", 1);
    ngs2::reset_for_test();
    event(s, 4);
    event(s, 1);
    EXPECT_EQ(s->playing, 1u);
    EXPECT_EQ(s->paused, 1u);
}

// The fresh flag decides whether a play event restarts a sampler. Setting blocks raises it and the
// first play takes it down, so a second play without new blocks must not move the position.
TEST_F(Ngs2Objects, SecondPlayOfAPlayingSamplerIsIgnored) {
    const std::string log = log_on();
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    sampler_setup(v, ngs2::kWavePcm16, 1, 48000);
    static const s16 data[100] = {};
    set_blocks(v, data, 0, {Ngs2Block{0, sizeof(data), 0, 5, 0, 0, 0}});
    event(v, 0);
    EXPECT_EQ(v->fresh, 0u);
    EXPECT_EQ(v->start_pending, 1u);
    // Both fields are put by hand into a state that a restart would visibly change: the position
    // would go back to 0.0 and start_pending to 1.
    v->position = 12.0;
    v->start_pending = 0;
    event(v, 0);
    EXPECT_EQ(v->position, 12.0);
    EXPECT_EQ(v->start_pending, 0u);
    EXPECT_NE(read_text(log).find("ngs2.play_ignored rack=0x1000/"), std::string::npos);
    // Replacing the blocks makes it fresh again: the next play restarts it.
    set_blocks(v, data, 0, {Ngs2Block{0, sizeof(data), 0, 5, 0, 0, 0}});
    v->position = 12.0;
    // This play is honoured, although the voice was already playing, and it loads the delay from
    // the skip of 5 in the first block.
    event(v, 0);
    EXPECT_EQ(v->position, 0.0);
    EXPECT_EQ(v->at9.delay, 5u);
}

// Ports hold plain pointers to voices, so destroying a rack has to clear those that point into it,
// or a later render would follow a dangling one. Ports that lead elsewhere stay connected.
TEST_F(Ngs2Objects, DestroyingARackDisconnectsWhatFedIt) {
    Ngs2Voice* s = voice(rack(ngs2::kRackSampler));
    Ngs2Rack* sub_rack = rack(0x2000, 2);
    Ngs2Voice* sub = voice(sub_rack, 1);
    Ngs2Voice* m = voice(rack(ngs2::kRackMastering));
    connect(s, 0, sub);
    connect(s, 1, m);
    connect(sub, 0, m);
    ASSERT_EQ(ngs2_rack_destroy(sub_rack, nullptr), 0);
    EXPECT_EQ(s->port_destination[0], nullptr);
    EXPECT_EQ(s->port_destination[1], m);
    // The destroyed rack stood between the other two, so the sampler's next must now be the
    // mastering rack.
    EXPECT_EQ(system->racks->next->id, ngs2::kRackMastering);
    Ngs2Voice* out = nullptr;
    // From here the old pointers serve as handles to be refused; reading a field through them
    // would touch freed memory.
    EXPECT_EQ(static_cast<u32>(ngs2_voice_control(sub, Chain{}.add(6, 0u).data())), ngs2::kErrVoice);
    EXPECT_EQ(static_cast<u32>(ngs2_rack_voice(sub_rack, 0, &out)), ngs2::kErrRack);
    EXPECT_EQ(static_cast<u32>(ngs2_rack_destroy(sub_rack, nullptr)), ngs2::kErrRack);
}

// A rack of 256 voices holds some 19 MB of mixing buffers: a hundred create and destroy cycles
// keep the process at the size one rack adds.
TEST_F(Ngs2Objects, DestroyedRacksGiveTheirMemoryBack) {
    // The second number in statm is the resident set in pages, so it is multiplied by the page
    // size to give bytes.
    const auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        u64 size = 0, pages = 0;
        statm >> size >> pages;
        return pages * static_cast<u64>(sysconf(_SC_PAGESIZE));
    };
    const u64 rack_bytes = 256 * sizeof(Ngs2Voice);
    u64 first = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        Ngs2Rack* r = rack(ngs2::kRackSampler, 256);
        ASSERT_NE(r, nullptr);
        // Rendering between create and destroy makes the cycle cover a rack that has been through
        // the graph, not just one that was allocated.
        ASSERT_EQ(ngs2_render(system, nullptr, 0), 0);
        ASSERT_EQ(ngs2_rack_destroy(r, nullptr), 0);
        const u64 now = resident();
        // The baseline is taken after the first destroy, so memory the process keeps once is
        // already in it. Leftovers that add up over the later 99 cycles would cross the limit of
        // one rack.
        first = cycle == 0 ? now : first;
        ASSERT_LT(now, first + rack_bytes) << "after " << cycle + 1 << " cycles";
    }
}

// The caller's size decides how far the state is filled: 4 bytes give the flags alone, larger
// sizes the whole record, and fewer than 4 is an error. The 0xEE fill shows which bytes were left
// alone.
TEST_F(Ngs2Objects, StateQueriesWriteOnlyWhatTheSizeAllows) {
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    sampler_setup(v, ngs2::kWavePcm16, 2, 48000);
    static const s16 data[400] = {};
    set_blocks(v, data, 0, {Ngs2Block{16, 800, 0, 0, 0, 0, 0xABCD}});
    event(v, 0);
    v->position = 10.5;
    v->played = 10.5;
    v->consumed = 40;
    std::array<u8, 300> out;
    out.fill(0xEE);
    ASSERT_EQ(ngs2_voice_state(v, out.data(), 4), 0);
    u32 flags = 0;
    std::memcpy(&flags, out.data(), 4);
    EXPECT_EQ(flags, 0x20000101u);
    EXPECT_EQ(out[4], 0xEE);
    out.fill(0xEE);
    ASSERT_EQ(ngs2_voice_state(v, out.data(), out.size()), 0);
    float one = 0;
    u64 words[4] = {};
    std::memcpy(&one, out.data() + 4, 4);
    std::memcpy(words, out.data() + 16, 32);
    EXPECT_EQ(one, 1.0f);
    EXPECT_EQ(words[0], 10u);
    EXPECT_EQ(words[1], 40u);
    EXPECT_EQ(words[2], 0xABCDu);
    // The read address is the data plus the block offset of 16 plus 10 whole frames of 2 channels
    // and 2 bytes, so data + 56. The position of 10.5 counts as 10 here and in the first word.
    EXPECT_EQ(words[3], address(data) + 16 + 10 * 2 * 2);
    EXPECT_EQ(out[8], 0xEE); // nothing zeroed above 256 bytes
    EXPECT_EQ(out[48], 0xEE);
    out.fill(0xEE);
    ASSERT_EQ(ngs2_voice_state(v, out.data(), 64), 0);
    // At a size of 64 the bytes between and after the fields are cleared, up to the last one at
    // 63, unlike in the 300-byte call above.
    EXPECT_EQ(out[8], 0);
    EXPECT_EQ(out[63], 0);
    EXPECT_EQ(static_cast<u32>(ngs2_voice_state(v, out.data(), 3)), ngs2::kErrArgument);
    EXPECT_EQ(static_cast<u32>(ngs2_voice_state(v, nullptr, 64)), ngs2::kErrArgument);
    // Five calls were made, and the two that were refused count as well.
    EXPECT_EQ(v->state_queries, 5u);
    event(v, 1);
    ASSERT_EQ(ngs2_voice_flags(v, &flags), 0);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(static_cast<u32>(ngs2_voice_flags(v, nullptr)), ngs2::kErrArgument);
}

// Handles are checked for address, alignment, liveness and kind. Each list holds a null, a correct
// tag on the stack, a live object shifted by two bytes, a destroyed object and a live object of
// another kind.
TEST_F(Ngs2Objects, BadHandlesOnEveryEntryPoint) {
    Ngs2Rack* r = rack(ngs2::kRackSampler);
    Ngs2Voice* v = voice(r);
    Ngs2Rack* dead_rack = rack(0x2000);
    Ngs2Voice* dead_voice = voice(dead_rack);
    ASSERT_EQ(ngs2_rack_destroy(dead_rack, nullptr), 0);
    Ngs2System* dead_system = nullptr;
    ASSERT_EQ(ngs2_system_create(nullptr, nullptr, &dead_system), 0);
    ASSERT_EQ(ngs2_system_destroy(dead_system, nullptr), 0);
    u32 outside[4] = {ngs2::kTagSystem, ngs2::kTagRack, ngs2::kTagVoice, 0};
    const auto misaligned = [](const void* p) { return reinterpret_cast<u8*>(const_cast<void*>(p)) + 2; };
    const std::vector<void*> systems = {nullptr, &outside[0], misaligned(system), dead_system, r};
    const std::vector<void*> racks = {nullptr, &outside[1], misaligned(r), dead_rack, v};
    const std::vector<void*> voices = {nullptr, &outside[2], misaligned(v), dead_voice, r};
    for (void* s : systems) {
        auto* bad = static_cast<Ngs2System*>(s);
        Ngs2Rack* out = nullptr;
        EXPECT_EQ(static_cast<u32>(ngs2_system_destroy(bad, nullptr)), ngs2::kErrSystem);
        EXPECT_EQ(static_cast<u32>(ngs2_rack_create(bad, 0x1000, nullptr, nullptr, &out)), ngs2::kErrSystem);
        EXPECT_EQ(static_cast<u32>(ngs2_render(bad, nullptr, 0)), ngs2::kErrSystem);
    }
    for (void* p : racks) {
        auto* bad = static_cast<Ngs2Rack*>(p);
        Ngs2Voice* out = nullptr;
        EXPECT_EQ(static_cast<u32>(ngs2_rack_destroy(bad, nullptr)), ngs2::kErrRack);
        EXPECT_EQ(static_cast<u32>(ngs2_rack_voice(bad, 0, &out)), ngs2::kErrRack);
    }
    for (void* p : voices) {
        auto* bad = static_cast<Ngs2Voice*>(p);
        u32 flags = 0;
        u8 state[64];
        // The chain itself is well formed, so the error can come from the handle alone.
        EXPECT_EQ(static_cast<u32>(ngs2_voice_control(bad, Chain{}.add(6, 0u).data())), ngs2::kErrVoice);
        EXPECT_EQ(static_cast<u32>(ngs2_voice_state(bad, state, sizeof(state))), ngs2::kErrVoice);
        EXPECT_EQ(static_cast<u32>(ngs2_voice_flags(bad, &flags)), ngs2::kErrVoice);
    }
    EXPECT_EQ(static_cast<u32>(ngs2_system_create(nullptr, nullptr, nullptr)), ngs2::kErrArgument);
    // A missing output pointer gives kErrArgument even though the system handle is good, which
    // sets it apart from the handle errors above.
    EXPECT_EQ(static_cast<u32>(ngs2_rack_create(system, 0x1000, nullptr, nullptr, nullptr)),
              ngs2::kErrArgument);
    EXPECT_EQ(static_cast<u32>(ngs2_rack_voice(r, 0, nullptr)), ngs2::kErrArgument);
    // The outputs of the destroy calls are zeroed.
    u8 info[64];
    std::memset(info, 0xEE, sizeof(info));
    // The rack goes last because the loops above still needed it and its voice alive.
    ASSERT_EQ(ngs2_rack_destroy(r, info), 0);
    EXPECT_EQ(info[0], 0);
    EXPECT_EQ(info[63], 0);
}

TEST_F(Ngs2Objects, SystemOptionsAndTheOfflineTableRows) {
    u8 options[64] = {};
    const u32 grain = 512;
    const u32 rate = 24000;
    std::memcpy(options + 32, &grain, 4);
    std::memcpy(options + 36, &rate, 4);
    Ngs2System* s = nullptr;
    ASSERT_EQ(ngs2_system_create(options, nullptr, &s), 0);
    EXPECT_EQ(s->grain, 512u);
    EXPECT_EQ(s->sample_rate, 24000u);
    ngs2_system_destroy(s, nullptr);
    const u32 big = 2048;
    // A grain of 2048 is out of range and gives 256 instead of being cut to the largest allowed
    // value; 512 above was accepted.
    std::memcpy(options + 32, &big, 4);
    ASSERT_EQ(ngs2_system_create(options, nullptr, &s), 0);
    EXPECT_EQ(s->grain, 256u);
    ngs2_system_destroy(s, nullptr);

    const std::span<const ExportRows> runs = offline::table();
    const ExportRows last = runs.back();
    // This has to stop the test on failure, since rows[11] below would otherwise read past a
    // shorter run. A change to the export rows must be matched in this count and in the total of
    // 128.
    ASSERT_EQ(last.count, 12u);
    EXPECT_STREQ(last.rows[0].name, "sceNgs2SystemCreateWithAllocator");
    EXPECT_STREQ(last.rows[11].name, "sceNgs2CalcWaveformBlock");
    std::size_t rows = 0;
    for (const ExportRows& run : runs) {
        rows += run.count;
    }
    EXPECT_EQ(rows, 128u);
}

TEST_F(Ngs2Objects, FirstSystemPrintsTheStartupLine) {
    testing::internal::CaptureStdout();
    // The reset makes the next system count as the first again, although the fixture already has
    // one. Two systems are then created and the whole output is compared, so a line printed twice
    // would fail.
    ngs2::reset_for_test();
    Ngs2System* a = nullptr;
    Ngs2System* b = nullptr;
    ASSERT_EQ(ngs2_system_create(nullptr, nullptr, &a), 0);
    ASSERT_EQ(ngs2_system_create(nullptr, nullptr, &b), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Runtime: Ngs2: sound graph (sampler PCM/ATRAC9, submixer user FX, mastering; no effects)\n");
    ngs2_system_destroy(a, nullptr);
    ngs2_system_destroy(b, nullptr);
}

} // namespace
