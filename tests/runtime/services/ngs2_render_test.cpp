/*
 * Renders small sound graphs and compares the output with values worked out again in the test,
 * mostly exactly and sample by sample. A test makes voices with sampler and mixer, joins them with
 * connect, then calls render, which fills an Output whose old contents must be gone. The expected
 * values come from ramp16 data put through s16f, with gains applied in the same order as the sums
 * being checked. Playback positions carry over between renders, so a second render is compared
 * with the next stretch of the data. The fake clock and the callback record are globals, and the
 * tests that use them set them first.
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
    explicit Output(u32 frames, u32 channels = 2) : samples(std::size_t{frames} * channels, 7.0f) {
        // The size is in bytes: 256 stereo frames give 256 * 2 * 4 = 2048. The record holds the
        // address of this object's own samples, so a copied Output would still point at the first
        // one.
        record = {address(samples.data()), samples.size() * sizeof(float), 0, channels};
    }
};

// Values run from -15000 to 14999, so they fit in 16 bits. The ramp starts at -15000 rather than
// 0, which makes the first samples differ from silence. With scale 97, index 310 gives 30070 %
// 30000 - 15000 = -14930.
std::vector<s16> ramp16(std::size_t samples, int scale = 97) {
    std::vector<s16> data(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        data[i] = static_cast<s16>((static_cast<int>(i) * scale) % 30000 - 15000);
    }
    return data;
}

// Dividing by a power of two is exact for 16-bit input, which lets the tests compare floats for
// equality. -16384 becomes -0.5.
float s16f(s16 v) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
}

// A global because the clock is installed as a plain function pointer. The value stays from test
// to test, so a test using the clock sets it before starting voices.
u32 fake_ms = 1000;
u32 fake_clock() {
    return fake_ms;
}

class Ngs2Render : public Ngs2Test {
protected:
    // A playing sampler voice on `data` (one block of `frames` frames).
    Ngs2Voice* sampler(Ngs2Rack* r, u32 index, u32 type, u32 channels, u32 rate, const void* data, u32 bytes,
                       u32 repeat = 0) {
        // Format first, then blocks, then the play event, so the voice starts with its data in
        // place. No port is connected yet: the caller does that before rendering.
        Ngs2Voice* v = voice(r, index);
        sampler_setup(v, type, channels, rate);
        set_blocks(v, data, 0, {Ngs2Block{0, bytes, repeat, 0, 0, 0, 0}});
        event(v, 0);
        return v;
    }
    // Each call makes a rack of its own with one voice, so a test removes the mixer by destroying
    // voice->rack. The same channel parameter is sent whether the rack is a submixer or a
    // mastering one.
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
    Ngs2Voice* va = sampler(samplers, 0, ngs2::kWavePcm16, 2, 48000, a.data(), 1024);
    Ngs2Voice* vb = sampler(samplers, 1, ngs2::kWaveFloat, 2, 48000, b.data(), 2048);
    control(va, Chain{}.add(5, 0u, 0u, address(sub)).add(2, 0u, 0.5f));
    control(vb, Chain{}.add(5, 0u, 0u, address(sub)).add(2, 0u, 0.25f));
    connect(sub, 0, master);
    Output out(256);
    render(out);
    // The longest path is sampler, submixer, mastering: two connections, hence depth 2.
    EXPECT_EQ(master->depth, 2u);
    for (u32 f = 0; f < 256; ++f) {
        for (u32 c = 0; c < 2; ++c) {
            // Float sums depend on their order, so the expected value adds the voices in index
            // order, starting from zero, to match exactly.
            const float want = 0.0f + s16f(a[f * 2 + c]) * 0.5f + b[f * 2 + c] * 0.25f;
            ASSERT_EQ(out.samples[f * 2 + c], want) << f << " " << c;
        }
    }
    EXPECT_EQ(va->played, 256.0);
    // Bytes, not frames: 256 frames of 2 channels at 2 bytes are 1024, and at 4 bytes for the
    // float voice 2048.
    EXPECT_EQ(va->consumed, 256u * 2 * 2);
    EXPECT_EQ(vb->consumed, 256u * 2 * 4);
}

TEST_F(Ngs2Render, PitchAndRateStepThroughTheData) {
    struct Case {
        float pitch;
        u32 rate;
        double step;
        float tolerance;
    };
    // The step is pitch * rate / 48000 source frames per output frame: 2.0 * 24000 / 48000 = 1.
    // Whole steps land on samples and must match exactly, while fractional ones get a small
    // tolerance for rounding.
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
            const double p = n * c.step;
            const u64 i = static_cast<u64>(p);
            const float f = static_cast<float>(p - static_cast<double>(i));
            // Linear interpolation between neighbours. At step 0.5, output 3 is at 1.5, so it is
            // half of data[1] plus half of data[2].
            const float want = s16f(data[i + 1]) * f + s16f(data[i]) * (1.0f - f);
            ASSERT_NEAR(out.samples[n * 2], want, c.tolerance) << n;
            ASSERT_EQ(out.samples[n * 2 + 1], out.samples[n * 2]);
        }
        // Both racks go before the next case. They share one system, and the first case has used
        // only 256 of its 1024 frames, so its voice would otherwise still be playing.
        ngs2_rack_destroy(master->rack, nullptr);
        ngs2_rack_destroy(v->rack, nullptr);
    }
}

TEST_F(Ngs2Render, RepeatCountsAndLoops) {
    const std::vector<s16> data = ramp16(100);
    for (const u32 repeat : {1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(repeat);
        Ngs2Voice* master = mixer(ngs2::kRackMastering, 1);
        Ngs2Voice* v =
            sampler(rack(ngs2::kRackSampler), 0, ngs2::kWavePcm16, 1, 48000, data.data(), 200, repeat);
        connect(v, 0, master);
        Output out(256, 1);
        render(out);
        for (u32 n = 0; n < 256; ++n) {
            // A repeat count of 1 means one extra pass: 100 frames are heard twice, then silence
            // from frame 200 and the voice stops. 0xFFFFFFFF goes on looping, so frame 250 is
            // data[50].
            const float want = repeat == 1 && n >= 200 ? 0.0f : s16f(data[n % 100]);
            ASSERT_EQ(out.samples[n], want) << n;
        }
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
    // 30 ms after the first start, close enough for the two to be paired.
    fake_ms = 1030;
    Ngs2Voice* second = sampler(r, 1, ngs2::kWavePcm16, 1, 48000, data.data(), 4096);
    connect(second, 0, sub);
    render(out);
    EXPECT_EQ(first->twin, 1u);
    EXPECT_EQ(second->twin, 2u);
    // The first voice was routed before the second's start marked it; from the next grain on
    // both are placed.
    render(out);
    for (u32 n = 0; n < 256; ++n) {
        // The first voice has already played two grains and the second one, so they are at frames
        // 512 and 256. Twin 1 keeps full level on the left and 0.05 on the right, twin 2 the
        // reverse.
        const float a = s16f(data[512 + n]);
        const float b = s16f(data[256 + n]);
        ASSERT_EQ(out.samples[n * 2], 0.0f + a * 1.0f * 1.0f + b * 1.0f * 0.05f) << n;
        ASSERT_EQ(out.samples[n * 2 + 1], 0.0f + a * 1.0f * 0.05f + b * 1.0f * 1.0f) << n;
    }
    // 51 ms apart is too far.
    event(first, 2);
    event(second, 2);
    // The clock holds one value over both the event and the render after it, so the result does
    // not depend on which of them reads the time. Both marks must end at 0, so the restarts also
    // have to drop the 1 and 2 left from the earlier pair.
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
        // Sample 10 is a usable probe because its source is not zero: 10 * 97 - 15000 = -14030.
        EXPECT_EQ(out.samples[10] == 0.0f, id == 0x2001u) << std::hex << id;
        // Takes the head of the list again after each destroy, since the next link of a destroyed
        // rack must not be read. Emptying the system keeps this graph out of the next one.
        for (Ngs2Rack* r = system->racks; r != nullptr; r = system->racks) {
            ngs2_rack_destroy(r, nullptr);
        }
    }
    // Matrix 2 swaps the channels at half volume; its third level ends the rows.
    Ngs2Voice* master = mixer(ngs2::kRackMastering, 2);
    Ngs2Voice* v = sampler(rack(ngs2::kRackSampler), 0, ngs2::kWavePcm16, 2, 48000, data.data(), 2048);
    // Read as rows of input gains per output: left is 0 * L + 1 * R, right is 1 * L and a missing
    // level. The count sent is 3, so the fourth value must not be used; if it were, the right
    // output would gain the right input as well.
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
    render(out);
    EXPECT_EQ(out.samples[2], 0.0f);
}

TEST_F(Ngs2Render, GrainComesFromTheFirstBuffer) {
    u8 options[64] = {};
    const u32 system_grain = 100;
    std::memcpy(options + 32, &system_grain, 4);
    Ngs2System* s = nullptr;
    ASSERT_EQ(ngs2_system_create(options, nullptr, &s), 0);
    Ngs2Rack* r = nullptr;
    // Created directly because rack() would put it into the fixture's system instead of this one
    // with a grain of 100.
    ASSERT_EQ(ngs2_rack_create(s, ngs2::kRackSampler, nullptr, nullptr, &r), 0);
    const std::vector<s16> data = ramp16(1 << 16);
    // Endless looping keeps the voice playing through all the cases, so the growth of played
    // equals the grain of each render.
    Ngs2Voice* v = sampler(r, 0, ngs2::kWavePcm16, 1, 48000, data.data(), 1 << 17, 0xFFFFFFFFu);
    std::vector<float> memory(4096);
    struct Case {
        bool given;
        u32 channels;
        u64 size;
        double grain;
    };
    // The grain is size / (channels * 4): 2048 / 8 = 256 and 4096 / 4 = 1024. 16384 / 8 = 2048 is
    // refused and the system's 100 is used, as it is without a buffer. 0x40000000 channels times 4
    // is 0 in 32 bits, so the product must not be used as a 32-bit divisor.
    const Case cases[] = {
        {true, 2, 2048, 256},          {true, 2, 16384, 100}, {true, 1, 4096, 1024},
        {true, 0x40000000, 2048, 100}, {true, 0, 2048, 100},  {false, 0, 0, 100},
    };
    for (const Case& c : cases) {
        const Ngs2RenderBuffer buffer{c.size <= 16384 ? address(memory.data()) : 0, c.size, 0, c.channels};
        const double before = v->played;
        ASSERT_EQ(ngs2_render(s, c.given ? &buffer : nullptr, c.given ? 1 : 0), 0);
        EXPECT_EQ(v->played - before, c.grain) << c.channels << " " << c.size;
    }
    ngs2_system_destroy(s, nullptr);
}

TEST_F(Ngs2Render, EveryBufferIsClearedAndOnlyNamedOnesWritten) {
    const std::vector<s16> data = ramp16(1024);
    Ngs2Rack* masters = rack(ngs2::kRackMastering, 4);
    Ngs2Voice* m3 = voice(masters, 3);
    // Buffer index 3 while only two buffers are passed: this voice has nowhere to write, yet both
    // buffers must still be cleared of their 7.0 filling.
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
    // The sampler advanced in the first render although nothing of it was heard, so this grain
    // starts at stereo frame 256.
    EXPECT_EQ(b.samples[5], s16f(data[256 * 2 + 5]));
}

TEST_F(Ngs2Render, PortCycleStopsAfterSixteenPasses) {
    Ngs2Voice* a = mixer(0x2000, 2);
    Ngs2Voice* b = mixer(0x2000, 2);
    connect(a, 0, b);
    connect(b, 0, a);
    Output out(256);
    render(out);
    // Each connection asks for a depth one above its source, so in a loop the values would rise
    // for good without a limit. One pass over the two connections adds 2, and 16 passes give 32.
    // Which voice ends up higher depends on the order visited, hence the maximum.
    EXPECT_EQ(std::max(a->depth, b->depth), 32u);
}

struct Seen {
    int calls = 0;
    Ngs2UserFxContext context{};
};
// Global because the callback is a bare function address with no test object. The test clears it
// before rendering.
Seen seen;

void double_it(Ngs2UserFxContext* context) {
    ++seen.calls;
    seen.context = *context;
    // The buffers field holds the address of an array with one float pointer per channel, so
    // samples are separated by channel here and not interleaved as in the output.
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
    Output out(128);
    render(out);
    // One render is one grain, so the callback runs once. The grain it sees is the 128 frames of
    // the output buffer.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.context.user[0], 11u);
    EXPECT_EQ(seen.context.user[2], 33u);
    EXPECT_EQ(seen.context.channels, 2u);
    EXPECT_EQ(seen.context.grain, 128u);
    EXPECT_EQ(seen.context.sample_rate, 48000u);
    EXPECT_EQ(out.samples[9], s16f(data[9]) * 2.0f);
}

TEST_F(Ngs2Render, StreamingPcmDropsPlayedBlocks) {
    const std::vector<s16> data = ramp16(300);
    Ngs2Voice* master = mixer(ngs2::kRackMastering, 1);
    Ngs2Voice* v = voice(rack(ngs2::kRackSampler));
    sampler_setup(v, ngs2::kWavePcm16, 1, 48000);
    // Offsets and sizes are in bytes, so each block is 100 mono frames and the two together end at
    // frame 200.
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
    // The source goes on to 300 samples and data[220] is 6340, so reading past the end of the
    // queued blocks would show up here.
    EXPECT_EQ(out.samples[220], 0.0f);
}

} // namespace
