/*
 * Renders voices through small chains of racks and compares the output with samples worked out
 * from the source data. Sampler voices feed submixers or a mastering voice through ports, and the
 * mastering voice writes to the caller's buffers. The fixture's helpers build and start the
 * voices, connect links them, and each render advances the playing samplers by one grain, so a
 * second render continues where the first stopped. Many comparisons are exact, so the expected
 * values repeat the renderer's arithmetic in the same order. Tests that loop over cases destroy
 * their racks after each one, or the old voices would be mixed into the next.
 */
#include <cmath>
#include <vector>

#include "tests/runtime/services/ngs2_fixture.h"

namespace {

using namespace ngs2_test;

// A stereo float buffer of `frames` frames, filled with a value the render must clear.
struct Output {
    std::vector<float> samples;
    Ngs2RenderBuffer record;
    // record points into samples and gives the size in bytes: 256 stereo frames make 2048. Copying
    // an Output would leave the copy's record pointing at the first one's memory.
    explicit Output(u32 frames, u32 channels = 2) : samples(std::size_t{frames} * channels, 7.0f) {
        record = {address(samples.data()), samples.size() * sizeof(float), 0, channels};
    }
};

// A sawtooth between -15000 and 14999, so neighbouring samples differ and an offset by one frame
// shows. With scale 97 it starts at -15000, -14903 and first wraps at index 310.
std::vector<s16> ramp16(std::size_t samples, int scale = 97) {
    std::vector<s16> data(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        data[i] = static_cast<s16>((static_cast<int>(i) * scale) % 30000 - 15000);
    }
    return data;
}

float s16f(s16 v) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
}

// Time in milliseconds as the renderer sees it once fake_clock is installed; a test sets it before
// starting a voice.
u32 fake_ms = 1000;
u32 fake_clock() {
    return fake_ms;
}

class Ngs2Render : public Ngs2Test {
protected:
    // A playing sampler voice on `data` (one block of `frames` frames).
    Ngs2Voice* sampler(Ngs2Rack* r, u32 index, u32 type, u32 channels, u32 rate, const void* data, u32 bytes,
                       u32 repeat = 0) {
        // The waveform and the blocks are in place before event 0 starts the voice. bytes is a
        // size and not a frame count, so 256 stereo 16-bit frames are 1024.
        Ngs2Voice* v = voice(r, index);
        sampler_setup(v, type, channels, rate);
        set_blocks(v, data, 0, {Ngs2Block{0, bytes, repeat, 0, 0, 0, 0}});
        event(v, 0);
        return v;
    }
    // Each call makes a rack of its own for the one voice, which serves for submixers and for the
    // mastering voice alike.
    Ngs2Voice* mixer(u32 id, u32 channels) {
        Ngs2Voice* v = voice(rack(id));
        control(v, Chain{}.add(0x20000000, channels));
        event(v, 0);
        return v;
    }
    void render(Output& out) {
        ASSERT_EQ(ngs2_render(system, &out.record, 1), 0);
    }
};

TEST_F(Ngs2Render, SamplersSubmixerAndMasteringInDepthOrder) {
    // Racks made from the end of the chain back: depth, not list order, decides.
    Ngs2Voice* master = mixer(ngs2::kRackMastering, 2);
    Ngs2Voice* sub = mixer(0x2000, 2);
    Ngs2Rack* samplers = rack(ngs2::kRackSampler, 2);
    const std::vector<s16> a = ramp16(512);
    std::vector<float> b(512);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = std::sin(static_cast<float>(i) * 0.05f) * 0.75f;
    }
    // Both voices hold exactly 256 stereo frames: 256 * 2 * 2 = 1024 bytes of 16-bit data and 256
    // * 2 * 4 = 2048 of float.
    Ngs2Voice* va = sampler(samplers, 0, ngs2::kWavePcm16, 2, 48000, a.data(), 1024);
    Ngs2Voice* vb = sampler(samplers, 1, ngs2::kWaveFloat, 2, 48000, b.data(), 2048);
    control(va, Chain{}.add(5, 0u, 0u, address(sub)).add(2, 0u, 0.5f));
    control(vb, Chain{}.add(5, 0u, 0u, address(sub)).add(2, 0u, 0.25f));
    connect(sub, 0, master);
    Output out(256);
    render(out);
    // Two links lead from a sampler to the master, by way of the submixer. The master has to be
    // rendered last although its rack was made first.
    EXPECT_EQ(master->depth, 2u);
    for (u32 f = 0; f < 256; ++f) {
        for (u32 c = 0; c < 2; ++c) {
            // Float addition depends on order, and the match is exact, so the sum starts from zero
            // and adds the first sampler before the second.
            const float want = 0.0f + s16f(a[f * 2 + c]) * 0.5f + b[f * 2 + c] * 0.25f;
            ASSERT_EQ(out.samples[f * 2 + c], want) << f << " " << c;
        }
    }
    EXPECT_EQ(va->played, 256.0);
    EXPECT_EQ(va->consumed, 256u * 2 * 2);
    EXPECT_EQ(vb->consumed, 256u * 2 * 4);
}

TEST_F(Ngs2Render, PitchAndRateStepThroughTheData) {
    // step is how far the source moves per output frame, pitch * rate / 48000: 2 * 24000 / 48000 =
    // 1, and 32000 / 48000 = 2/3. A step of 1 lands on whole frames and must match exactly; the
    // others allow for rounding in the interpolation.
    struct Case {
        float pitch;
        u32 rate;
        double step;
        float tolerance;
    };
    const Case cases[] = {
        {2.0f, 24000, 1.0, 0.0f}, {0.5f, 48000, 0.5, 1e-6f}, {1.0f, 32000, 2.0 / 3.0, 1e-6f}};
    const std::vector<s16> data = ramp16(1024, 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        Ngs2Voice* master = mixer(ngs2::kRackMastering, 2);
        Ngs2Voice* v = sampler(rack(ngs2::kRackSampler), 0, ngs2::kWavePcm16, 1, c.rate, data.data(), 2048);
        control(v, Chain{}.add(0x10000005, c.pitch));
        connect(v, 0, master);
        Output out(256);
        render(out);
        for (u32 n = 0; n < 256; ++n) {
            // The output frame maps to a source position between two samples. For n = 4 and a step
            // of 2/3 it is 2.667, so sample 3 counts for 0.667 and sample 2 for 0.333.
            const double p = n * c.step;
            const u64 i = static_cast<u64>(p);
            const float f = static_cast<float>(p - static_cast<double>(i));
            const float want = s16f(data[i + 1]) * f + s16f(data[i]) * (1.0f - f);
            ASSERT_NEAR(out.samples[n * 2], want, c.tolerance) << n;
            // A mono voice reaches both channels of a stereo master at the same level.
            ASSERT_EQ(out.samples[n * 2 + 1], out.samples[n * 2]);
        }
        ngs2_rack_destroy(master->rack, nullptr);
        ngs2_rack_destroy(v->rack, nullptr);
    }
}

TEST_F(Ngs2Render, RepeatCountsAndLoops) {
    const std::vector<s16> data = ramp16(100);
    // The count is of extra rounds: 1 plays the 100 frames twice, giving 200 frames and then
    // silence, and 0xFFFFFFFF loops without end.
    for (const u32 repeat : {1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(repeat);
        Ngs2Voice* master = mixer(ngs2::kRackMastering, 1);
        Ngs2Voice* v =
            sampler(rack(ngs2::kRackSampler), 0, ngs2::kWavePcm16, 1, 48000, data.data(), 200, repeat);
        connect(v, 0, master);
        Output out(256, 1);
        render(out);
        for (u32 n = 0; n < 256; ++n) {
            const float want = repeat == 1 && n >= 200 ? 0.0f : s16f(data[n % 100]);
            ASSERT_EQ(out.samples[n], want) << n;
        }
        // The finite voice ran out inside this grain, so it must have stopped by itself; the
        // looping one is still playing.
        EXPECT_EQ(v->playing, repeat == 1 ? 0u : 1u);
        ngs2_rack_destroy(master->rack, nullptr);
        ngs2_rack_destroy(v->rack, nullptr);
    }
}

TEST_F(Ngs2Render, MonoVoicesStartedCloseTogetherAreHeardLeftAndRight) {
    ngs2::set_clock_for_test(fake_clock);
    Ngs2Voice* master = mixer(ngs2::kRackMastering, 2);
    Ngs2Voice* sub = mixer(0x2000, 2);
    connect(sub, 0, master);
    Ngs2Rack* r = rack(ngs2::kRackSampler, 2);
    const std::vector<s16> data = ramp16(2048);
    fake_ms = 1000;
    Ngs2Voice* first = sampler(r, 0, ngs2::kWavePcm16, 1, 48000, data.data(), 4096);
    connect(first, 0, sub);
    Output out(256);
    render(out);
    fake_ms = 1030;
    Ngs2Voice* second = sampler(r, 1, ngs2::kWavePcm16, 1, 48000, data.data(), 4096);
    connect(second, 0, sub);
    render(out);
    // Started 30 ms apart, the voices count as a pair. The earlier one is marked 1 and leans left,
    // the later one 2 and leans right.
    EXPECT_EQ(first->twin, 1u);
    EXPECT_EQ(second->twin, 2u);
    // The first voice was routed before the second's start marked it; from the next grain on
    // both are placed.
    render(out);
    for (u32 n = 0; n < 256; ++n) {
        // This is the third grain of the first voice and the second of the other, so they read
        // from frames 512 and 256. Each keeps full level on its own side and 0.05 on the other.
        const float a = s16f(data[512 + n]);
        const float b = s16f(data[256 + n]);
        ASSERT_EQ(out.samples[n * 2], 0.0f + a * 1.0f * 1.0f + b * 1.0f * 0.05f) << n;
        ASSERT_EQ(out.samples[n * 2 + 1], 0.0f + a * 1.0f * 0.05f + b * 1.0f * 1.0f) << n;
    }
    // 51 ms apart is too far.
    event(first, 2);
    event(second, 2);
    // Both voices are started again at 2000 and 2051, and the old marks must be gone, since a
    // reused voice may not keep its place from an earlier pairing.
    fake_ms = 2000;
    event(first, 0);
    render(out);
    fake_ms = 2051;
    event(second, 0);
    render(out);
    EXPECT_EQ(first->twin, 0u);
    EXPECT_EQ(second->twin, 0u);
}

TEST_F(Ngs2Render, RoutingRulesOfThePorts) {
    const std::vector<s16> data = ramp16(1024);
    // A sampler into a 0x2001 rack gives nothing there; into a 0x2000 rack it does.
    for (const u32 id : {0x2001u, 0x2000u}) {
        Ngs2Voice* master = mixer(ngs2::kRackMastering, 2);
        Ngs2Voice* sub = mixer(id, 2);
        connect(sub, 0, master);
        Ngs2Voice* v = sampler(rack(ngs2::kRackSampler), 0, ngs2::kWavePcm16, 2, 48000, data.data(), 2048);
        connect(v, 0, sub);
        Output out(256);
        render(out);
        // Sample 10 of the source is -14030, not zero, so a zero in the output means that nothing
        // was routed.
        EXPECT_EQ(out.samples[10] == 0.0f, id == 0x2001u) << std::hex << id;
        // Destroying a rack takes it off the list, so the head is read afresh each time until none
        // is left.
        for (Ngs2Rack* r = system->racks; r != nullptr; r = system->racks) {
            ngs2_rack_destroy(r, nullptr);
        }
    }
    // Matrix 2 swaps the channels at half volume; its third level ends the rows.
    Ngs2Voice* master = mixer(ngs2::kRackMastering, 2);
    Ngs2Voice* v = sampler(rack(ngs2::kRackSampler), 0, ngs2::kWavePcm16, 2, 48000, data.data(), 2048);
    // Only three levels are announced, so the fourth must count as 0. Were the 1.0 stored there
    // used, the right input would also be heard in the right output.
    const float swap[4] = {0.0f, 1.0f, 1.0f, 1.0f};
    control(v, Chain{}.add(1, 2u, 3u, address(swap)).add(3, 0u, 2).add(2, 0u, 0.5f));
    connect(v, 0, master);
    Output out(256);
    render(out);
    for (u32 n = 0; n < 256; ++n) {
        ASSERT_EQ(out.samples[n * 2], 0.0f + s16f(data[n * 2 + 1]) * 0.5f) << n;
        ASSERT_EQ(out.samples[n * 2 + 1], 0.0f + s16f(data[n * 2]) * 0.5f) << n;
    }
    // A silent port sends nothing.
    control(v, Chain{}.add(2, 0u, 0.0f));
    // The data lasts 512 frames and this is the second grain, so the voice still has samples to
    // play and the silence is due to the port's level.
    render(out);
    EXPECT_EQ(out.samples[2], 0.0f);
}

TEST_F(Ngs2Render, GrainComesFromTheFirstBuffer) {
    // This test needs a system of its own, because the grain length is given when the system is
    // created, as a 32-bit value at byte 32 of the options.
    u8 options[64] = {};
    const u32 system_grain = 100;
    std::memcpy(options + 32, &system_grain, 4);
    Ngs2System* s = nullptr;
    ASSERT_EQ(ngs2_system_create(options, nullptr, &s), 0);
    Ngs2Rack* r = nullptr;
    ASSERT_EQ(ngs2_rack_create(s, ngs2::kRackSampler, nullptr, nullptr, &r), 0);
    const std::vector<s16> data = ramp16(1 << 16);
    // The endless loop keeps the voice playing through every case, so the growth of played always
    // shows the full grain.
    Ngs2Voice* v = sampler(r, 0, ngs2::kWavePcm16, 1, 48000, data.data(), 1 << 17, 0xFFFFFFFFu);
    std::vector<float> memory(4096);
    // The grain is size / (channels * 4) when that is usable: 2048 / 8 = 256 and 4096 / 4 = 1024.
    // Otherwise the system's 100 is used: when the result is too long (16384 / 8 = 2048), when
    // channels is 0 and there is nothing to divide by, when channels * 4 would overflow 32 bits to
    // 0, and when no buffer is given.
    struct Case {
        bool given;
        u32 channels;
        u64 size;
        double grain;
    };
    const Case cases[] = {
        {true, 2, 2048, 256},          {true, 2, 16384, 100}, {true, 1, 4096, 1024},
        {true, 0x40000000, 2048, 100}, {true, 0, 2048, 100},  {false, 0, 0, 100},
    };
    for (const Case& c : cases) {
        const Ngs2RenderBuffer buffer{c.size <= 16384 ? address(memory.data()) : 0, c.size, 0, c.channels};
        const double before = v->played;
        ASSERT_EQ(ngs2_render(s, c.given ? &buffer : nullptr, c.given ? 1 : 0), 0);
        // played runs on from case to case, so the difference is taken. At 48000 Hz and normal
        // pitch it counts one per output frame.
        EXPECT_EQ(v->played - before, c.grain) << c.channels << " " << c.size;
    }
    ngs2_system_destroy(s, nullptr);
}

TEST_F(Ngs2Render, EveryBufferIsClearedAndOnlyNamedOnesWritten) {
    const std::vector<s16> data = ramp16(1024);
    Ngs2Rack* masters = rack(ngs2::kRackMastering, 4);
    Ngs2Voice* m3 = voice(masters, 3);
    // This voice is aimed at buffer 3, while render gets only two. Its sound must be dropped, and
    // both buffers still have to be cleared of their 7.0 fill.
    control(m3, Chain{}.add(0x30000000, 2u).add(0x30000005, 3u).add(6, 0u));
    Ngs2Voice* m1 = voice(masters, 1);
    control(m1, Chain{}.add(0x30000000, 2u).add(0x30000005, 1u).add(6, 0u));
    Ngs2Voice* v = sampler(rack(ngs2::kRackSampler), 0, ngs2::kWavePcm16, 2, 48000, data.data(), 2048);
    connect(v, 0, m3);
    Output a(256);
    Output b(256);
    const Ngs2RenderBuffer buffers[2] = {a.record, b.record};
    ASSERT_EQ(ngs2_render(system, buffers, 2), 0);
    for (u32 i = 0; i < 512; ++i) {
        ASSERT_EQ(a.samples[i], 0.0f);
        ASSERT_EQ(b.samples[i], 0.0f);
    }
    // Index 1 is given: it is written.
    connect(v, 1, m1);
    ASSERT_EQ(ngs2_render(system, buffers, 2), 0);
    // The sampler moved on during the first render although nothing of it was heard, so the second
    // starts at frame 256.
    EXPECT_EQ(b.samples[5], s16f(data[256 * 2 + 5]));
}

TEST_F(Ngs2Render, PortCycleStopsAfterSixteenPasses) {
    Ngs2Voice* a = mixer(0x2000, 2);
    Ngs2Voice* b = mixer(0x2000, 2);
    connect(a, 0, b);
    connect(b, 0, a);
    Output out(256);
    render(out);
    // Each pass around the loop raises the depth by 2, and after 16 passes it stands at 32. The
    // larger value is taken because either mixer may be the one visited last. Without the stop,
    // render would never return.
    EXPECT_EQ(std::max(a->depth, b->depth), 32u);
}

struct Seen {
    int calls = 0;
    Ngs2UserFxContext context{};
};
// The callback is a plain function and can't capture anything, so what it saw is kept here. The
// test clears it before use.
Seen seen;

void double_it(Ngs2UserFxContext* context) {
    ++seen.calls;
    seen.context = *context;
    // buffers is the address of an array with one pointer per channel; samples are not interleaved
    // at this stage. Writing through the pointers changes what the voice sends on.
    const auto* channels = reinterpret_cast<float* const*>(context->buffers);
    for (u32 c = 0; c < context->channels; ++c) {
        for (u32 n = 0; n < context->grain; ++n) {
            channels[c][n] *= 2.0f;
        }
    }
}

TEST_F(Ngs2Render, UserCallbackChangesTheVoiceOutputInPlace) {
    seen = {};
    const std::vector<s16> data = ramp16(1024);
    Ngs2Voice* master = mixer(ngs2::kRackMastering, 2);
    Ngs2Voice* sub = mixer(0x2000, 2);
    control(sub,
            Chain{}.add(0x20000004, address(reinterpret_cast<void*>(double_it)), u64{11}, u64{22}, u64{33}));
    connect(sub, 0, master);
    Ngs2Voice* v = sampler(rack(ngs2::kRackSampler), 0, ngs2::kWavePcm16, 2, 48000, data.data(), 2048);
    connect(v, 0, sub);
    // 128 frames instead of the usual 256 show that the callback is told the grain of this render.
    Output out(128);
    render(out);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.context.user[0], 11u);
    EXPECT_EQ(seen.context.user[2], 33u);
    EXPECT_EQ(seen.context.channels, 2u);
    EXPECT_EQ(seen.context.grain, 128u);
    EXPECT_EQ(seen.context.sample_rate, 48000u);
    // Doubling a float is exact, so no tolerance is needed.
    EXPECT_EQ(out.samples[9], s16f(data[9]) * 2.0f);
}

TEST_F(Ngs2Render, StreamingPcmDropsPlayedBlocks) {
    const std::vector<s16> data = ramp16(300);
    Ngs2Voice* master = mixer(ngs2::kRackMastering, 1);
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    sampler_setup(v, ngs2::kWavePcm16, 1, 48000);
    // 400 bytes are 200 mono frames, fewer than the grain of 256, so both blocks finish within one
    // render and must leave the queue.
    set_blocks(v, data.data(), 1, {Ngs2Block{0, 200, 0, 0, 0, 0, 0}, Ngs2Block{200, 200, 0, 0, 0, 0, 0}});
    event(v, 0);
    connect(v, 0, master);
    Output out(256, 1);
    render(out);
    EXPECT_EQ(v->queued, 0u);
    EXPECT_EQ(v->playing, 1u); // streaming voices wait for more
    for (u32 n = 0; n < 200; ++n) {
        ASSERT_EQ(out.samples[n], s16f(data[n])) << n;
    }
    // The array has sound at 220 too, but the blocks end at frame 200, so anything but silence
    // would mean reading past them.
    EXPECT_EQ(out.samples[220], 0.0f);
}

// A block plays from its samples to skip on: the first block from play, each later one as it
// begins, and a repeated block each time round. Eight-bit samples are (value - 128) / 128.
TEST_F(Ngs2Render, BlocksPlayFromTheirSkip) {
    std::vector<u8> bytes8(600);
    for (std::size_t i = 0; i < bytes8.size(); ++i) {
        bytes8[i] = static_cast<u8>((i * 37) % 256);
    }
    const std::vector<s16> bytes16 = ramp16(600);
    std::vector<float> floats(600);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        floats[i] = std::sin(static_cast<float>(i) * 0.07f) * 0.9f;
    }
    // width is the bytes per frame, used to turn frame counts into block offsets and sizes. sample
    // gives the expected float for one frame; the lambdas capture nothing, so they convert to a
    // plain function pointer.
    struct Case {
        u32 type;
        const void* data;
        u32 width;
        float (*sample)(const void* data, std::size_t frame);
    };
    const Case cases[] = {
        {ngs2::kWavePcm8, bytes8.data(), 1,
         [](const void* d, std::size_t k) { return (static_cast<const u8*>(d)[k] - 128) / 128.0f; }},
        {ngs2::kWavePcm16, bytes16.data(), 2,
         [](const void* d, std::size_t k) { return s16f(static_cast<const s16*>(d)[k]); }},
        {ngs2::kWaveFloat, floats.data(), 4,
         [](const void* d, std::size_t k) { return static_cast<const float*>(d)[k]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        Ngs2Voice* master = mixer(ngs2::kRackMastering, 1);
        Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
        sampler_setup(v, c.type, 1, 48000);
        // Frames 100..199, then 250..299 twice, then 500..549 (its sample count).
        set_blocks(v, c.data, 0,
                   {Ngs2Block{0, 200 * c.width, 0, 100, 0, 0, 0},
                    Ngs2Block{200 * c.width, 100 * c.width, 1, 50, 0, 0, 0},
                    Ngs2Block{400 * c.width, 200 * c.width, 0, 100, 50, 0, 0}});
        event(v, 0);
        connect(v, 0, master);
        // The source frames in the order they should be heard: 100 + 2 * 50 + 50 = 250. The last 6
        // of the 256 output frames are silent, and with nothing left the voice stops.
        std::vector<std::size_t> frames;
        for (std::size_t k = 100; k < 200; ++k) frames.push_back(k);
        for (int round = 0; round < 2; ++round) {
            for (std::size_t k = 250; k < 300; ++k) frames.push_back(k);
        }
        for (std::size_t k = 500; k < 550; ++k) frames.push_back(k);
        Output out(256, 1);
        render(out);
        for (u32 n = 0; n < 256; ++n) {
            const float want = n < frames.size() ? c.sample(c.data, frames[n]) : 0.0f;
            ASSERT_EQ(out.samples[n], want) << n;
        }
        EXPECT_EQ(v->playing, 0u);
        ngs2_rack_destroy(master->rack, nullptr);
        ngs2_rack_destroy(v->rack, nullptr);
    }
}

// A 0.8 sine at 11025 Hz played at 48 kHz in blocks of 300 frames: across every seam, of
// consecutive blocks, of a streamed queue and of a loop, the output is the linear interpolation
// of the samples as they follow one another.
TEST_F(Ngs2Render, SeamsInterpolateAcrossBlocksAndLoops) {
    std::vector<s16> sine(900);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<s16>(std::lround(0.8 * 32767 * std::sin(2 * M_PI * 440 * i / 11025.0)));
    }
    struct Case {
        const char* name;
        u32 flags;
        u32 repeat;
        u32 blocks;
    };
    const Case cases[] = {{"blocks", 0, 0, 3}, {"stream", 1, 0, 3}, {"loop", 0, 0xFFFFFFFFu, 1}};
    const double step = 11025.0 / 48000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ngs2Voice* master = mixer(ngs2::kRackMastering, 1);
        Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
        sampler_setup(v, ngs2::kWavePcm16, 1, 11025);
        std::vector<Ngs2Block> blocks;
        // 600 bytes are 300 mono frames, so three blocks cover all 900 samples; the loop case
        // repeats just the first 300.
        for (u32 b = 0; b < c.blocks; ++b) {
            blocks.push_back(Ngs2Block{b * 600, 600, c.repeat, 0, 0, 0, 0});
        }
        set_blocks(v, sine.data(), c.flags, blocks);
        event(v, 0);
        connect(v, 0, master);
        // The sample that should follow across a seam: the next one in the array, or the first of
        // the block when it loops.
        const auto played = [&](std::size_t k) { return s16f(sine[c.blocks == 1 ? k % 300 : k]); };
        double worst = 0.0;
        // Three grains of 1024 advance 3072 * 0.2297, about 705 source frames, which passes the
        // seams at 300 and 600.
        for (u32 grain = 0; grain < 3; ++grain) {
            Output out(1024, 1);
            render(out);
            for (u32 n = 0; n < 1024; ++n) {
                // The position runs on over all grains. At output frame 1306 it is 299.97, so the
                // value mixes sample 299 with the first one beyond the seam, which has to be
                // fetched from the next block or the start of the loop.
                const double p = (grain * 1024 + n) * step;
                const std::size_t i = static_cast<std::size_t>(p);
                const float f = static_cast<float>(p - static_cast<double>(i));
                const float want = played(i) * (1.0f - f) + played(i + 1) * f;
                worst = std::max(worst, static_cast<double>(std::fabs(out.samples[n] - want)));
            }
        }
        EXPECT_LT(worst, 1e-5);
        ngs2_rack_destroy(master->rack, nullptr);
        ngs2_rack_destroy(v->rack, nullptr);
    }
}

// Voices that have nothing more to play end, so a game waiting for the end is not kept waiting:
// a streamed voice after its final block, and a voice of a waveform type the renderer lacks.
// A stream whose last block set said more would follow keeps playing (it starves).
TEST_F(Ngs2Render, VoicesEndOnceNothingIsLeftToPlay) {
    const std::vector<s16> data = ramp16(600);
    struct Case {
        const char* name;
        u32 type;
        // Bit 1 says that more will follow, and bit 2 adds to the queue. A set with flags 2 is
        // therefore the last, while 3 leaves the stream open and the voice waiting.
        u32 last_flags; // of the appended set
        u32 playing_after;
    };
    const Case cases[] = {{"final block", ngs2::kWavePcm16, 2, 0},
                          {"more to follow", ngs2::kWavePcm16, 3, 1},
                          {"unplayable type", 0x11, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ngs2Voice* master = mixer(ngs2::kRackMastering, 1);
        Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
        sampler_setup(v, c.type, 1, 48000);
        set_blocks(v, data.data(), 1, {Ngs2Block{0, 400, 0, 0, 0, 0, 0}});
        event(v, 0);
        connect(v, 0, master);
        std::vector<float> heard;
        u32 flags = 1;
        // Six grains give 1536 frames for 600 frames of data, so the voice runs dry in the third
        // grain and has time to end.
        for (u32 grain = 0; grain < 6; ++grain) {
            // The set is added after the start and before the first render, so the queue never
            // runs empty between the blocks.
            if (grain == 0 && c.type == ngs2::kWavePcm16) {
                set_blocks(v, data.data(), c.last_flags,
                           {Ngs2Block{400, 400, 0, 0, 0, 0, 0}, Ngs2Block{800, 400, 0, 0, 0, 0, 0}});
            }
            Output out(256, 1);
            render(out);
            heard.insert(heard.end(), out.samples.begin(), out.samples.end());
            ASSERT_EQ(ngs2_voice_flags(v, &flags), 0);
        }
        // flags holds the value read after the last grain: 0 once the voice has ended, 1 while it
        // still plays.
        EXPECT_EQ(flags, c.playing_after);
        if (c.type == ngs2::kWavePcm16) {
            for (u32 n = 0; n < heard.size(); ++n) {
                ASSERT_EQ(heard[n], n < 600 ? s16f(data[n]) : 0.0f) << n;
            }
        }
        ngs2_rack_destroy(master->rack, nullptr);
        ngs2_rack_destroy(v->rack, nullptr);
    }
}

} // namespace
