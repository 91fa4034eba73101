/*
 * Drives the ajm batch decoder through its public calls and compares what the jobs write with
 * independent references. The fixture opens a context and registers two codecs; a test then
 * creates an instance, writes jobs into the shared batch buffer, starts the batch, waits for it
 * and reads the side output and samples. MP3 output is held against libavcodec and ffmpeg decodes,
 * ATRAC9 output against a fake kit with computable samples and, in the last test, against a
 * recorded superframe. Decoding state lives in the instance between jobs, so the order of jobs
 * within a test is part of what is tested. The ajm state outlives a single test, which is why it
 * is reset on both sides of each one.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/services/ajm.h"
#include "runtime/services/mp3.h"
#include "tests/support/atrac9_fake.h"
#include "tests/support/atrac9_superframe.h"
#include "tests/support/ffmpeg_tools.h"
#include "tests/support/guarded_buffer.h"
#include "tests/support/mp3_stream.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace ajm;

// The kFlag names used with this are bit positions, not masks. The shift is done in 64 bits
// because instance flags reach past bit 31: bit(32) is the first codec flag and would overflow a
// 32-bit shift. n must stay below 64.
constexpr u64 bit(u32 n) {
    return 1ull << n;
}

// Side output of a job: the result record and the records the flags ask for.
struct SideOutput {
    // The result and internal words fill the first 8 bytes of a side output; the records asked for
    // start right after them, so a side output of 40 bytes leaves 32 for records.
    u32 result;
    s32 internal;
    // Records are packed in a fixed order, and one that is not asked for takes no room: stream (16
    // bytes: consumed, written, sample count), format (24), gapless (8), run to end (8), codec
    // information. With stream, format and codec information the last starts at 16 + 24 = 40; with
    // all five it starts at 16 + 24 + 8 + 8 = 56. The offsets in the tests follow from the flags
    // of each job.
    u8 records[96];
};

// Copies the bytes instead of casting the pointer, since a u64 in the records may not lie on an
// 8-byte boundary: SideOutput itself is aligned to 4. T must be trivially copyable.
template <typename T>
T read(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

class Ajm : public ::testing::Test {
protected:
    // The reset comes first so that ids start over: the fixture's context is then the first one,
    // and tests can count on exact ids for contexts, instances and batches. Codecs must be
    // registered before create, which otherwise gets kErrNotRegistered.
    void SetUp() override {
        reset_for_test();
        ASSERT_EQ(initialize(0, &context), 0);
        ASSERT_EQ(module_register(context, kCodecMp3, 0), 0);
        ASSERT_EQ(module_register(context, kCodecAtrac9, 0), 0);
    }
    void TearDown() override {
        reset_for_test();
    }

    // The low bits of flags hold a revision that must not be 0, so callers pass at least 1. The
    // sample format sits at bit 7 (0 is s16, 1 is s32, 2 is float) and the codec's own flags start
    // at bit 32. The check is an EXPECT because ASSERT needs a function that returns void; after a
    // failure the caller may go on with instance 0, which ajm refuses.
    u32 create(u32 codec, u64 flags) {
        u32 instance = 0;
        EXPECT_EQ(instance_create(context, codec, flags, &instance), 0);
        return instance;
    }

    // Starts the batch written so far and waits for it.
    s32 start(u8* end, BatchError* error = nullptr) {
        u32 id = 0;
        // The batch's size is the distance from the start of the buffer, so end must be the
        // pointer returned by the last job helper that wrote into this same buffer.
        const s32 result = batch_start(context, batch.data(), static_cast<u32>(end - batch.data()),
                                       0, error, &id);
        // A started batch holds a slot until it is waited for, so the wait also keeps tests that
        // start many batches from running out. A refused batch holds none and has no id to wait
        // for.
        if (result == 0) {
            EXPECT_EQ(batch_wait(context, id), 0);
        }
        return result;
    }

    // One run job: input to output, the side output filled with 0xEE first.
    s32 run(u32 instance, u64 flags, const void* input, u32 input_size, void* output,
            u32 output_size, SideOutput& side, u32 side_size = sizeof(SideOutput)) {
        // The 0xEE fill lets a test tell a field the job wrote, even with 0, from one it left
        // alone.
        std::memset(&side, 0xEE, sizeof(side));
        u8* end = job_run(batch.data(), instance, flags, const_cast<void*>(input), input_size,
                          output, output_size, &side, side_size, nullptr);
        return start(end);
    }

    u32 context = 0;
    // Every batch is written from the start of this buffer, over the one before; that works
    // because start waits before it returns. Jobs are laid out in multiples of 8 bytes and carry
    // 64-bit addresses, hence the alignment.
    alignas(8) std::array<u8, 4096> batch{};
};

TEST_F(Ajm, EntryPointCodes) {
    u32 id = 0;
    EXPECT_EQ(initialize(1, &id), static_cast<s32>(kErrArgument));
    EXPECT_EQ(initialize(0, nullptr), static_cast<s32>(kErrArgument));
    // The fixture already holds one context, so seven more bring the last id to 8 and fill the
    // table; the next call gets kErrNoSpace.
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(initialize(0, &id), 0);
    }
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(initialize(0, &id), static_cast<s32>(kErrNoSpace));
    // From here on 8 is an id that was valid and no longer is. The later checks pass it as the
    // context that does not exist, so this call must stay ahead of them.
    EXPECT_EQ(finalize(8), 0);
    EXPECT_EQ(finalize(8), static_cast<s32>(kErrContext));
    EXPECT_EQ(finalize(0), static_cast<s32>(kErrContext));
    EXPECT_EQ(finalize(9), static_cast<s32>(kErrContext));

    EXPECT_EQ(module_register(context, 24, 0), static_cast<s32>(kErrArgument));
    EXPECT_EQ(module_register(context, 0, 1), static_cast<s32>(kErrArgument));
    EXPECT_EQ(module_register(8, 0, 0), static_cast<s32>(kErrContext));
    EXPECT_EQ(module_register(context, 0, 0), static_cast<s32>(kErrRegistered));
    EXPECT_EQ(module_unregister(context, 24), static_cast<s32>(kErrArgument));
    EXPECT_EQ(module_unregister(context, 5), static_cast<s32>(kErrNotRegistered));

    u32 instance = 0;
    EXPECT_EQ(instance_create(context, 0, 0, &instance), static_cast<s32>(kErrRevision));
    // The shift binds tighter than the or: 3 << 7 puts 3 in the format field, one past the last
    // format, and the 1 keeps the revision valid, so the format alone is refused.
    EXPECT_EQ(instance_create(context, 0, 1 | 3 << 7, &instance), static_cast<s32>(kErrArgument));
    EXPECT_EQ(instance_create(context, 24, 1, &instance), static_cast<s32>(kErrArgument));
    EXPECT_EQ(instance_create(context, 0, 1, nullptr), static_cast<s32>(kErrArgument));
    EXPECT_EQ(instance_create(8, 0, 1, &instance), static_cast<s32>(kErrContext));
    // The slot a refused sample format took is free again.
    ASSERT_EQ(instance_create(context, 1, 1, &instance), 0);
    // An instance id carries its codec: the first instance of codec 1 is kSlots + 1, and
    // instance_codec gets the 1 back out of it.
    EXPECT_EQ(instance, kSlots + 1);
    EXPECT_EQ(instance_codec(instance), 1u);
    EXPECT_EQ(instance_destroy(context, instance), 0);
    EXPECT_EQ(instance_destroy(context, instance), static_cast<s32>(kErrInstance));
    EXPECT_EQ(instance_destroy(context, 0), static_cast<s32>(kErrInstance));
    // Codec 1 could be used a few lines up because the fixture registered it. Once it is
    // unregistered the same instance_create call is refused.
    EXPECT_EQ(module_unregister(context, 1), 0);
    EXPECT_EQ(instance_create(context, 1, 1, &instance), static_cast<s32>(kErrNotRegistered));

    EXPECT_EQ(memory_register(context), 0);
    EXPECT_EQ(memory_register(8), static_cast<s32>(kErrContext));
    AjmMp3FrameInfo info;
    const u8 header[4] = {0xFF, 0xFB, 0x90, 0x00};
    EXPECT_EQ(mp3_parse_frame(header, 4, 1, &info), 0);
    // Three bytes cannot hold the 4-byte frame header, and the parser reports that as a bad
    // argument rather than as partial input.
    EXPECT_EQ(mp3_parse_frame(header, 3, 1, &info), static_cast<s32>(kErrArgument));
}

TEST_F(Ajm, UnimplementedCodecStops) {
    u32 instance = 0;
    // EXPECT_EXIT runs the call in a child process, so the exit with code 21 does not end the test
    // program and leaves the parent's ajm state untouched. The text is a regular expression
    // matched against stderr, hence the escaped parentheses. Codec 2 is within the range of codec
    // numbers but has no decoder; 24 lies outside the range and gets an ordinary error code
    // instead.
    EXPECT_EXIT(instance_create(context, 2, 1, &instance), ::testing::ExitedWithCode(21),
                "STOP: Ajm codec 2 \\(2=AAC\\) is not implemented\n");
    EXPECT_EQ(instance_create(context, 24, 1, &instance), static_cast<s32>(kErrArgument));
}

TEST_F(Ajm, BatchSlots) {
    u32 id = 0;
    for (u32 i = 1; i <= kBatches; ++i) {
        // A batch of size 0 is valid and takes a slot like any other, so the table can be filled
        // without writing a job. Ids run from 1, and 0 is never a batch.
        ASSERT_EQ(batch_start(context, batch.data(), 0, 0, nullptr, &id), 0);
        ASSERT_EQ(id, i);
    }
    EXPECT_EQ(batch_start(context, batch.data(), 0, 0, nullptr, &id),
              static_cast<s32>(kErrNoSpace));
    // Cancelling does not free the slot: the batch must still be waited for, and that first wait
    // succeeds. After it the id is dead for both calls.
    EXPECT_EQ(batch_cancel(context, 7), 0);
    EXPECT_EQ(batch_wait(context, 7), 0);
    EXPECT_EQ(batch_wait(context, 7), static_cast<s32>(kErrBatch));
    EXPECT_EQ(batch_cancel(context, 7), static_cast<s32>(kErrBatch));
    EXPECT_EQ(batch_wait(context, 0), static_cast<s32>(kErrBatch));
    EXPECT_EQ(batch_wait(context, 257), static_cast<s32>(kErrBatch));
    EXPECT_EQ(batch_wait(8, 1), static_cast<s32>(kErrContext));
    ASSERT_EQ(batch_start(context, batch.data(), 0, 0, nullptr, &id), 0);
    // Slot 7 is the one free slot in a full table, so the next batch has to get it back.
    EXPECT_EQ(id, 7u);
    // All slots are taken again at this point, yet the dead context is what gets reported.
    EXPECT_EQ(batch_start(8, batch.data(), 0, 0, nullptr, &id), static_cast<s32>(kErrContext));
}

TEST_F(Ajm, MalformedBatches) {
    const u32 mp3 = create(kCodecMp3, 1);
    SideOutput first{};
    u8 side_input[8] = {};
    // Writes the good first job that each case puts ahead of its bad one. Refilling `first` here
    // means that a result of 0 after the batch was written by this case's job and is not left over
    // from the case before.
    const auto control = [&](u8* at) {
        std::memset(&first, 0xEE, sizeof(first));
        return job_control(at, mp3, 0, side_input, 0, &first, sizeof(first), nullptr);
    };
    struct Case {
        const char* what;
        // Writes the batch; returns its end and the offset of the job that is malformed.
        std::function<u8*(u8*, u32&)> write;
    };
    u8 input[16] = {};
    u8 output[16];
    ajm::Buffer inputs[17];
    // All 17 entries point at the same 16 valid bytes, so nothing but the number of chunks can be
    // the reason for the refusal.
    for (auto& b : inputs) {
        b = {reinterpret_cast<u64>(input), 16, 0};
    }
    const ajm::Buffer out_buffer{reinterpret_cast<u64>(output), 16, 0};
    const Case cases[] = {
        {"unknown chunk kind in the second job",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             bad = static_cast<u32>(second - b);
             u8* end = job_run(second, mp3, 0, input, 16, output, 16, nullptr, 0, nullptr);
             // Byte 8 is the first byte after the 8-byte job header, which is the kind field of
             // the job's first chunk. The job is otherwise complete, and its sizes still add up.
             second[8] = 5;
             return end;
         }},
        {"17 input chunks",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             bad = static_cast<u32>(second - b);
             return job_run_split(second, mp3, 0, inputs, 17, &out_buffer, 1, nullptr, 0, nullptr);
         }},
        {"17 output chunks",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             bad = static_cast<u32>(second - b);
             ajm::Buffer outs[17];
             std::fill(std::begin(outs), std::end(outs), out_buffer);
             return job_run_split(second, mp3, 0, inputs, 1, outs, 17, nullptr, 0, nullptr);
         }},
        {"a job past the batch's end",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             bad = static_cast<u32>(second - b);
             // The job is written in full and its header gives its full size, but the batch is
             // said to end 8 bytes earlier.
             return job_run(second, mp3, 0, input, 16, output, 16, nullptr, 0, nullptr) - 8;
         }},
        {"a chunk past its job's end",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             bad = static_cast<u32>(second - b);
             u8* end = job_run(second, mp3, 0, input, 16, output, 16, nullptr, 0, nullptr);
             // The size in the header does not count the header itself: a 64-byte job has 56 bytes
             // of chunks. Writing 48 leaves 8 of the last chunk's 16 bytes inside the job. One
             // byte is enough to store it, as both sizes are below 256.
             second[4] = 64 - 8 - 8; // the last chunk cut in half
             return end;
         }},
        {"an empty codec job",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             bad = static_cast<u32>(second - b);
             // Eight zero bytes read as a header of job kind 0 with size 0, that is, a codec job
             // without a single chunk.
             std::memset(second, 0, 8);
             return second + 8;
         }},
        {"no flags chunk",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             bad = static_cast<u32>(second - b);
             // A header and one input chunk.
             const u32 words[4] = {(mp3 << 6) & 0x03FFFFC0, 16, 1, 16};
             const u64 address = reinterpret_cast<u64>(input);
             // The first two words are the job header: the instance in bits 6 to 25 above a job
             // kind of 0, then the size, 16. The next two open a chunk of kind 1 that covers 16
             // input bytes, and the 64-bit address ends it. That makes 8 + 16 = 24 bytes.
             std::memcpy(second, words, 16);
             std::memcpy(second + 16, &address, 8);
             return second + 24;
         }},
        {"job kind 3",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             bad = static_cast<u32>(second - b);
             // Just the low bytes of the two header words are set. The others still hold what the
             // case before wrote at the same place, where the size was 16, so the size now reads
             // as 8 and the job ends where the batch does. The order of the cases matters for
             // this.
             second[0] = 3;
             second[4] = 8;
             return second + 16;
         }},
        {"a job header cut by the batch's end after an odd inline job",
         [&](u8* b, u32& bad) {
             u8* second = control(b);
             const u8 data[4] = {1, 2, 3, 4};
             job_inline(second, data, 4, nullptr);
             // The helper rounds 4 data bytes up to 8, which ends the job at byte 16. With the
             // size set to 4 the next job starts at 8 + 4 = 12, and the 4 bytes left before the
             // batch's end cannot hold an 8-byte header. The malformed job is therefore the one at
             // 12, not the inline job.
             second[4] = 4; // an inline length the helper would have rounded
             bad = static_cast<u32>(second - b) + 12;
             return second + 16;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u32 bad = 0;
        u8* end = c.write(batch.data(), bad);
        BatchError error;
        std::memset(&error, 0xEE, sizeof(error));
        ASSERT_EQ(start(end, &error), static_cast<s32>(kErrMalformed));
        // The refused batch is not waited for, so this also requires that batch_start has run the
        // jobs ahead of the malformed one by the time it returns.
        EXPECT_EQ(first.result, 0u) << "the first job ran";
        EXPECT_EQ(error.code, static_cast<s32>(kErrMalformed));
        // The record names the bad job twice, by address and by offset from the batch's start; the
        // two must agree with the offset the case gave.
        EXPECT_EQ(error.job_address, reinterpret_cast<u64>(batch.data() + bad));
        EXPECT_EQ(error.job_offset, bad);
        EXPECT_EQ(error.zero, 0u);
    }

    // A size that is not a multiple of 8 leaves the error record alone; no slot is taken.
    BatchError error;
    std::memset(&error, 0xEE, sizeof(error));
    u32 id = 0;
    EXPECT_EQ(batch_start(context, batch.data(), 12, 0, &error, &id),
              static_cast<s32>(kErrMalformed));
    EXPECT_EQ(error.code, static_cast<s32>(0xEEEEEEEE));
    ASSERT_EQ(batch_start(context, batch.data(), 0, 0, &error, &id), 0);
    // Getting the first id also shows that none of the refused cases above kept a slot.
    EXPECT_EQ(id, 1u);
}

TEST_F(Ajm, JobsAndSideOutputs) {
    const u32 mp3 = create(kCodecMp3, 1);
    // Creating and destroying an instance gives an id of the right form that no longer refers to
    // anything. It is created second so that `mp3` stays alive in its own slot.
    const u32 gone = create(kCodecMp3, 1);
    ASSERT_EQ(instance_destroy(context, gone), 0);
    u8 side_input[8] = {};
    SideOutput statistics, destroyed, small, after_inline;
    std::memset(&statistics, 0xEE, sizeof(statistics));
    std::memset(&destroyed, 0xEE, sizeof(destroyed));
    std::memset(&small, 0xEE, sizeof(small));
    std::memset(&after_inline, 0xEE, sizeof(after_inline));
    // All jobs of this test go into one batch. The one for the destroyed instance fails in its own
    // side output, and the jobs after it still run.
    u8* p = job_control(batch.data(), kStatisticsInstance, bit(kFlagRunToEnd), side_input, 0,
                        &statistics, 40, nullptr);
    p = job_control(p, gone, bit(kFlagReset) | bit(kFlagStream), side_input, 0, &destroyed,
                    sizeof(destroyed), &destroyed);
    const u8 data[13] = {};
    void* inline_data = nullptr;
    u8* inline_job = p;
    p = job_inline(p, data, sizeof(data), &inline_data);
    EXPECT_EQ(inline_data, inline_job + 8);
    // The 13 data bytes are padded to 16 so that the next job header stays on an 8-byte boundary;
    // with the 8-byte header the job takes 24 bytes.
    EXPECT_EQ(p, inline_job + 8 + 16);
    // A 4-byte side output holds no result record and no side record fits in it.
    p = job_control(p, mp3, bit(kFlagGapless) | bit(kFlagRunToEnd), side_input, 0, &small, 4,
                    nullptr);
    // Of these 20 bytes the result takes 8, which leaves 12. A record that does not fit is left
    // out whole, and the next one asked for is still tried in the same place.
    p = job_control(p, mp3, bit(kFlagGapless) | bit(kFlagFormat), side_input, 0, &after_inline,
                    8 + 8 + 4, nullptr);
    ASSERT_EQ(start(p), 0);

    const u8* s = reinterpret_cast<const u8*>(&statistics);
    EXPECT_TRUE(std::all_of(s, s + 40, [](u8 b) { return b == 0; }));
    // The 40 bytes given are the result and 32 bytes of statistics. The byte after them must keep
    // its fill.
    EXPECT_EQ(s[40], 0xEE);
    EXPECT_EQ(destroyed.result, kResultNoInstance);
    EXPECT_EQ(destroyed.internal, 0);
    EXPECT_EQ(destroyed.records[0], 0xEE);
    EXPECT_EQ(small.result, 0xEEEEEEEEu);
    // The format record (24) does not fit; the gapless record (8) takes its place.
    EXPECT_EQ(after_inline.result, 0u);
    EXPECT_EQ(read<u64>(after_inline.records), 0u);
    EXPECT_EQ(read<u32>(after_inline.records + 8), 0xEEEEEEEEu);
}

// The MP3 stream every decoding test uses, and libavcodec's decode of it.
class AjmMp3 : public Ajm {
protected:
    // Encoding and the reference decode run once for the whole suite. The tests share the results,
    // so they must not change them; a test that needs other bytes has to copy.
    static void SetUpTestSuite() {
        stream = TestSupport::make_mp3_stream(6000);
        bytes = stream.bytes();
        decoded = TestSupport::reference_decode(stream);
    }

    // The reference converted to the sample format, from sample `first` on, `count` samples.
    static std::vector<u8> expected(u32 format, std::size_t first, std::size_t count) {
        std::vector<u8> out;
        // The reference is interleaved stereo, so sample `first` begins at index first * 2.
        for (std::size_t i = first * 2; i < (first + count) * 2; ++i) {
            // Decoded floats can go slightly past full scale, and converting an out-of-range value
            // to an integer type is undefined, so the clamp must come before the casts.
            const float x = std::clamp(decoded[i], -1.0f, 1.0f);
            u8 b[4];
            if (format == 0) {
                // The cast cuts toward zero and does not round: 0.5 gives 16383.5 and then 16383.
                // The output is compared byte for byte, so the decoder has to convert the same
                // way.
                const s16 v = static_cast<s16>(x * 32767.0f);
                std::memcpy(b, &v, 2);
                out.insert(out.end(), b, b + 2);
            } else if (format == 1) {
                // The product is taken in double because a float cannot hold 2147483647: it would
                // round up to 2147483648, and a sample of 1.0 would no longer fit in an s32.
                const s32 v = static_cast<s32>(static_cast<double>(x) * 2147483647.0);
                std::memcpy(b, &v, 4);
                out.insert(out.end(), b, b + 4);
            } else {
                std::memcpy(b, &x, 4);
                out.insert(out.end(), b, b + 4);
            }
        }
        return out;
    }

    // The samples to drop from the reference before the first real one: the Info frame, which the
    // reference decodes as a frame of 1152, then the encoder's delay, then the 529 samples an MP3
    // decoder itself lags behind. A delay of 576 would give 1152 + 576 + 529 = 2257.
    static u32 skip() {
        return 1152 + stream.delay + 529;
    }

    static inline TestSupport::Mp3Stream stream;
    static inline std::vector<u8> bytes;
    static inline std::vector<float> decoded;
};

// Decodes as far as input and output allow in a single job and asks for three records. They land
// at offsets 0 (stream), 16 (gapless) and 24 (run to end).
constexpr u64 kRunAll = bit(kFlagRunToEnd) | bit(kFlagGapless) | bit(kFlagStream);

TEST_F(AjmMp3, StreamTrimmedByDelayAndTotal) {
    for (u32 format = 0; format < 3; ++format) {
        SCOPED_TRACE(format);
        const u32 instance = create(kCodecMp3, 1 | format << 7);
        const u32 size = format == 0 ? 2 : 4;
        // The 4096 spare bytes make sure that the stream's total ends the output and not the
        // buffer; a decoder that failed to trim the end would show up in the written count.
        std::vector<u8> out(stream.samples * 2 * size + 4096, 0);
        SideOutput side;
        ASSERT_EQ(run(instance, kRunAll, bytes.data(), static_cast<u32>(bytes.size()), out.data(),
                      static_cast<u32>(out.size()), side),
                  0);
        // The stream's end asks for more input.
        EXPECT_EQ(side.result, kResultPartialInput);
        EXPECT_EQ(side.internal, 0);
        EXPECT_EQ(read<u32>(side.records), bytes.size());
        EXPECT_EQ(read<u32>(side.records + 4), stream.samples * 2 * size);
        EXPECT_EQ(read<u64>(side.records + 8), stream.samples);
        EXPECT_EQ(read<u32>(side.records + 16), 0u); // remaining total
        // The run-to-end record counts decoded frames, the Info frame included, even though that
        // one writes no samples.
        EXPECT_EQ(read<u64>(side.records + 24), stream.frames.size());
        out.resize(stream.samples * 2 * size);
        EXPECT_EQ(out, expected(format, skip(), stream.samples));
    }
}

TEST_F(AjmMp3, SplitInputsAndOutputs) {
    const u32 instance = create(kCodecMp3, 1);
    // Three input pieces cut inside frames, two outputs cut inside a sample frame.
    std::vector<u8> out(stream.samples * 4, 0);
    const ajm::Buffer inputs[3] = {
        {reinterpret_cast<u64>(bytes.data()), 500, 0},
        {reinterpret_cast<u64>(bytes.data() + 500), 1001, 0},
        {reinterpret_cast<u64>(bytes.data() + 1501), static_cast<u32>(bytes.size() - 1501), 0},
    };
    // A stereo s16 sample takes 4 bytes, and 1002 = 250 * 4 + 2, so the left value of sample 250
    // ends the first buffer and the right value opens the second. Both buffers are parts of one
    // vector, which lets the result be compared in one piece.
    const ajm::Buffer outputs[2] = {
        {reinterpret_cast<u64>(out.data()), 1002, 0},
        {reinterpret_cast<u64>(out.data() + 1002), static_cast<u32>(out.size() - 1002), 0},
    };
    SideOutput side;
    std::memset(&side, 0xEE, sizeof(side));
    u8* end = job_run_split(batch.data(), instance, kRunAll, inputs, 3, outputs, 2, &side,
                            sizeof(side), nullptr);
    ASSERT_EQ(start(end), 0);
    EXPECT_EQ(side.result, kResultPartialInput);
    // The output is exactly as large as the trimmed stream. Filling it to the last byte must still
    // end in partial input and not in a full output.
    EXPECT_EQ(read<u32>(side.records + 4), out.size());
    EXPECT_EQ(out, expected(0, skip(), stream.samples));
}

TEST_F(AjmMp3, OneFramePerJobWithoutRunToEnd) {
    const u32 instance = create(kCodecMp3, 1);
    std::vector<u8> out(1152 * 4);
    SideOutput side;
    // Without the run-to-end flag the job stops after one frame although the whole stream is
    // offered, and its result is a plain 0. Neither the gapless nor the run-to-end record is asked
    // for, so codec information follows the format record directly, at offset 40.
    ASSERT_EQ(run(instance, bit(kFlagStream) | bit(kFlagCodecInfo) | bit(kFlagFormat), bytes.data(),
                  static_cast<u32>(bytes.size()), out.data(), static_cast<u32>(out.size()), side),
              0);
    EXPECT_EQ(side.result, 0u);
    EXPECT_EQ(read<u32>(side.records), stream.frames[0].size());
    EXPECT_EQ(read<u32>(side.records + 4), 0u); // the Info frame is all skip
    // Format: 2 channels, mask 3, 44100 Hz, s16, 128 kbit/s.
    const u8* format = side.records + 16;
    EXPECT_EQ(read<u32>(format), 2u);
    EXPECT_EQ(read<u32>(format + 4), 3u);
    EXPECT_EQ(read<u32>(format + 8), 44100u);
    EXPECT_EQ(read<u32>(format + 12), 0u);
    EXPECT_EQ(read<u32>(format + 16), 128000u);
    // Codec information: the header word and its fields.
    const u8* info = side.records + 40;
    const u8* h = stream.frames[0].data();
    // The record holds the header as a number, with the stream's first byte on top, whatever the
    // byte order of the machine.
    EXPECT_EQ(read<u32>(info), u32{h[0]} << 24 | u32{h[1]} << 16 | u32{h[2]} << 8 | h[3]);
    EXPECT_EQ(info[4], 0); // no CRC
    EXPECT_EQ(info[5], h[3] >> 6);
}

TEST_F(AjmMp3, ShortInputAndOutput) {
    // Without tags every sample of a frame must fit.
    const u32 instance = create(kCodecMp3, 1 | bit(32));
    u8 out[100];
    SideOutput side;
    ASSERT_EQ(run(instance, kRunAll, bytes.data(), static_cast<u32>(bytes.size()), out,
                  sizeof(out), side),
              0);
    // A frame needs 1152 * 4 = 4608 bytes of output and 100 are offered. Nothing is written and
    // nothing is consumed, so the same input can be given again with a larger buffer.
    EXPECT_EQ(side.result, kResultOutputFull);
    EXPECT_EQ(read<u32>(side.records), 0u);
    EXPECT_EQ(read<u32>(side.records + 4), 0u);

    // Three bytes are less than a frame header, and 300 bytes further down hold a header but not
    // its whole frame. Both ask for more input, while bytes that cannot be a header are a codec
    // error.
    ASSERT_EQ(run(instance, kRunAll, bytes.data(), 3, out, sizeof(out), side), 0);
    EXPECT_EQ(side.result, kResultPartialInput);
    EXPECT_EQ(read<u32>(side.records), 0u);

    // A frame cut short, and bytes that are no frame.
    std::vector<u8> big(1152 * 4);
    ASSERT_EQ(run(instance, kRunAll, bytes.data(), 300, big.data(), 4608, side), 0);
    EXPECT_EQ(side.result, kResultPartialInput);
    const u8 junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(run(instance, kRunAll, junk, 8, big.data(), 4608, side), 0);
    EXPECT_EQ(side.result, kResultCodecError);

    // Input chunks that claim more than their memory holds: the job is refused, nothing is
    // decoded and the side output stays as it was.
    const ajm::Buffer huge[3] = {{reinterpret_cast<u64>(junk), 0xFFFFFF00u, 0},
                                 {reinterpret_cast<u64>(junk), 0xFFFFFF00u, 0},
                                 {reinterpret_cast<u64>(junk), 0xFFFFFF00u, 0}};
    // The three chunks add up to 3 * 0xFFFFFF00 = 0x2FFFFFD00 bytes, which no longer fits in 32
    // bits. The output here is large enough for a frame, so the input is what gets the job
    // refused.
    const ajm::Buffer output{reinterpret_cast<u64>(big.data()), 4608, 0};
    std::memset(&side, 0xEE, sizeof(side));
    BatchError error{};
    EXPECT_EQ(start(job_run_split(batch.data(), instance, kRunAll, huge, 3, &output, 1, &side,
                                  sizeof(side), nullptr),
                    &error),
              static_cast<s32>(kErrArgument));
    // The batch is well formed, so the code differs from that of the malformed batches, but the
    // error record names the job in the same way.
    EXPECT_EQ(error.code, static_cast<s32>(kErrArgument));
    EXPECT_EQ(error.job_address, reinterpret_cast<u64>(batch.data()));
    EXPECT_EQ(side.result, 0xEEEEEEEEu);
}

TEST_F(AjmMp3, CodecFlagZeroTrimsNothing) {
    // With codec flag 0 set the Info frame's tags are not applied. It comes out as audio like the
    // rest, and the output is the whole reference from sample 0.
    const u32 instance = create(kCodecMp3, 1 | bit(32));
    const std::size_t all = stream.frames.size() * 1152;
    std::vector<u8> out(all * 4, 0);
    SideOutput side;
    ASSERT_EQ(run(instance, kRunAll, bytes.data(), static_cast<u32>(bytes.size()), out.data(),
                  static_cast<u32>(out.size()), side),
              0);
    EXPECT_EQ(read<u32>(side.records + 4), out.size());
    EXPECT_EQ(out, expected(0, 0, all));
}

TEST_F(AjmMp3, GaplessLoopRestarts) {
    const u32 looping = create(kCodecMp3, 1 | bit(10));
    const u32 once = create(kCodecMp3, 1);
    std::vector<u8> out(stream.samples * 4 + 8192);
    SideOutput side;
    // The audio frames without their Info frame: only a restart writes anything.
    const u8* audio = bytes.data() + stream.frames[0].size();
    const u32 audio_size = static_cast<u32>(bytes.size() - stream.frames[0].size());
    // Each instance gets the full stream and then the audio frames alone. The second input has no
    // tags, so the skip and the total in force during that job are those the instance kept from
    // the first.
    for (const u32 instance : {looping, once}) {
        ASSERT_EQ(run(instance, kRunAll, bytes.data(), static_cast<u32>(bytes.size()), out.data(),
                      static_cast<u32>(out.size()), side),
                  0);
        ASSERT_EQ(read<u32>(side.records + 4), stream.samples * 4);
        // Looping, the job's last turn already started the count over.
        EXPECT_EQ(read<u64>(side.records + 8), instance == looping ? 0 : stream.samples);
        ASSERT_EQ(run(instance, kRunAll, audio, audio_size, out.data(),
                      static_cast<u32>(out.size()), side),
                  0);
        EXPECT_EQ(side.result, kResultPartialInput);
        const u32 written = read<u32>(side.records + 4);
        if (instance == looping) {
            // The skip applies again from the first audio frame; the count starts over.
            const u32 expected_samples = std::min<u32>(
                stream.samples, static_cast<u32>(stream.frames.size() - 1) * 1152 - skip());
            // The skip is taken once more from this shorter input, and the total still caps the
            // rest. With 9 frames and a delay of 576, for example, 8 * 1152 - 2257 = 6959 samples
            // would remain before the cap.
            EXPECT_EQ(written, expected_samples * 4);
            EXPECT_EQ(read<u64>(side.records + 8), expected_samples);
            std::vector<u8> got(out.begin(), out.begin() + written);
            // The reference begins with the Info frame and this input does not, so the same skip
            // ends 1152 samples later in the reference.
            EXPECT_EQ(got, expected(0, skip() + 1152, expected_samples));
        } else {
            // Without the loop flag the total stays used up: the frames are read and dropped, and
            // the count remains at the end.
            EXPECT_EQ(written, 0u);
            EXPECT_EQ(read<u64>(side.records + 8), stream.samples);
        }
    }
}

TEST_F(AjmMp3, GaplessRecordBelowConsumed) {
    const u32 instance = create(kCodecMp3, 1);
    std::vector<u8> out(stream.samples * 4);
    SideOutput side;
    ASSERT_EQ(run(instance, kRunAll, bytes.data(), static_cast<u32>(bytes.size()), out.data(),
                  static_cast<u32>(out.size()), side),
              0);
    // A total below the samples already consumed: flag 4, nothing changes, nothing decoded.
    const GaplessRecord lower{100, 0, 0};
    std::memset(&side, 0xEE, sizeof(side));
    const u8* audio = bytes.data() + stream.frames[0].size();
    u8* end = job_control(batch.data(), instance, bit(kFlagGapless), const_cast<GaplessRecord*>(&lower),
                          8, &side, sizeof(side), nullptr);
    // Both jobs write to the same side output, so the result checked below is that of the run job,
    // which comes last. The control job's own result is looked at in a second batch with a side
    // output of its own.
    end = job_run(end, instance, 0, const_cast<u8*>(audio), 2000, out.data(), 4608, &side,
                  sizeof(side), nullptr);
    ASSERT_EQ(start(end), 0);
    EXPECT_EQ(side.result, 0u);
    const Instance* in = instance_for_test(context, instance);
    ASSERT_NE(in, nullptr);
    // The side output cannot show that the refused total was not stored, so the instance itself is
    // inspected. The pointer is used again after the next batch, which is fine as the instance is
    // not destroyed in between.
    EXPECT_EQ(in->gapless_total, stream.samples);

    SideOutput control_side;
    std::memset(&control_side, 0xEE, sizeof(control_side));
    end = job_control(batch.data(), instance, bit(kFlagGapless), const_cast<GaplessRecord*>(&lower),
                      8, &control_side, sizeof(control_side), nullptr);
    ASSERT_EQ(start(end), 0);
    EXPECT_EQ(control_side.result, kResultGaplessBelowConsumed);
    EXPECT_EQ(in->gapless_total, stream.samples);
}

// Audio bytes of a later frame that read as a gapless record set nothing: the tags are the
// stream's first frame's. Every sample ffmpeg decodes from the file is written, whether one job
// takes the stream or each job one frame.
TEST_F(Ajm, LaterFramesSetNoGaplessTags) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    const TestSupport::TempDir dir{"ajm-mp3"};
    const std::string made = (dir.path() / "made.mp3").string();
    // A tone that stops and starts: its quiet frames leave bytes after their own audio, where
    // the record search looks.
    ASSERT_TRUE(TestSupport::Ffmpeg(
        "-f lavfi -i 'aevalsrc=0.4*sin(2*PI*440*t)*lt(mod(t\\,0.4)\\,0.2)|0.3*sin(2*PI*1250*t)"
        ":s=44100:d=1' "
        "-c:a libmp3lame -b:a 320k -write_xing 0 -id3v2_version 0 '" + made + "'"));
    std::vector<u8> file;
    {
        std::ifstream in(made, std::ios::binary);
        file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    struct Frame {
        u64 position, size;
    };
    std::vector<Frame> frames;
    // Frame positions come from ffprobe, not from the parser under test, so a mistake in that
    // parser cannot hide itself here.
    const auto positions = TestSupport::FfprobeField(made, "a", "packet", "pos");
    const auto sizes = TestSupport::FfprobeField(made, "a", "packet", "size");
    ASSERT_EQ(positions.size(), sizes.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        frames.push_back({std::stoull(positions[i]), std::stoull(sizes[i])});
    }
    // One second at 44100 Hz is a little over 38 frames of 1152 samples, which leaves plenty to
    // search from the tenth on.
    ASSERT_GE(frames.size(), 30u);
    const auto tags = [&](const Frame& f) {
        AjmMp3FrameInfo info{};
        EXPECT_EQ(
            runtime_mp3_parse(file.data() + f.position, static_cast<u32>(f.size), 1, 1, &info), 0);
        return info;
    };
    // The file must start without tags. Any samples missing later can then be due to nothing but
    // the planted record.
    ASSERT_EQ(tags(frames[0]).tag_kind, mp3::kTagNone);

    // In a frame from the tenth on, the first 0xB4 the record search reaches starts a record
    // whose CRC holds: skip 2048, keep 1024.
    const std::vector<u8> original = file;
    const auto plant = [&](const Frame& target, u64 p) {
        // Each attempt starts from the untouched file, so a place that does not work out leaves no
        // damage behind.
        file = original;
        u8* r = file.data() + p;
        r[1] = 0x08;
        r[2] = 0x00;
        // Bytes 1 and 2 hold the skip, 0x0800 = 2048, and bytes 3 to 6 the total, 0x00000400 =
        // 1024, both with the high byte first. The length is given because the literal contains
        // zeros. Bytes 7 and 8 keep the frame's own values and are covered by the CRC all the
        // same.
        std::memcpy(r + 3, "\x00\x00\x04\x00", 4);
        u8 crc = 0xFF;
        for (int i = 0; i < 9; ++i) {
            for (int b = 7; b >= 0; --b) {
                const u32 top = crc >> 7;
                crc = static_cast<u8>(crc << 1);
                // The CRC runs from the top bit down, and the constant is applied when the bit
                // shifted out equals the data bit, not when they differ. The first step with 0xFF
                // and the top bit of 0xB4: both are 1, so 0xFE ^ 0x45 = 0xBB.
                if (top == ((r[i] >> b) & 1u)) {
                    crc ^= 0x45;
                }
            }
        }
        r[9] = crc;
        const AjmMp3FrameInfo found = tags(target);
        // The parser has the last word. If its search stops at an earlier byte or does not reach
        // this one, the attempt counts as failed and the next place is tried.
        return found.tag_kind == mp3::kTagGapless && found.encoder_delay == 2048 &&
               found.total_samples == 1024;
    };
    bool planted = false;
    for (std::size_t k = 10; !planted && k < frames.size(); ++k) {
        const Frame& f = frames[k];
        // The search skips the 4-byte frame header and stops where the 10-byte record would no
        // longer fit in the frame. Both loops end at the first success, which leaves `file` with
        // the planted record in it.
        for (u64 p = f.position + 4; !planted && p + 10 <= f.position + f.size; ++p) {
            planted = original[p] == 0xB4 && plant(f, p);
        }
    }
    ASSERT_TRUE(planted) << "no frame from the tenth on where the record search finds 0xB4";
    const std::string damaged = (dir.path() / "damaged.mp3").string();
    {
        // The block closes the stream, so all bytes are on disk before ffmpeg opens the file.
        std::ofstream out(damaged, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    const u64 reference = TestSupport::FfmpegDecode(damaged, "s16le").size() / 4;
    // Makes sure that ffmpeg itself trimmed next to nothing. If the record had shortened the
    // reference as well, equal counts would prove nothing.
    ASSERT_GE(reference, (frames.size() - 1) * 1152);

    // Room for 4096 samples more than expected, so that writing too many shows as a wrong count
    // and is not cut off by a full output.
    std::vector<u8> out((reference + 4096) * 4);
    for (const bool one_job : {true, false}) {
        SCOPED_TRACE(one_job ? "one job" : "one frame per job");
        const u32 instance = create(kCodecMp3, 1);
        u64 consumed = 0;
        u64 written = 0;
        SideOutput side;
        // Each turn goes on where the last one stopped, using the consumed and written counts of
        // the stream record. A job per frame returns 0 until the file is used up; the single job
        // ends the loop with its nonzero result.
        do {
            const u64 flags = bit(kFlagStream) | (one_job ? bit(kFlagRunToEnd) : 0);
            ASSERT_EQ(run(instance, flags, file.data() + consumed,
                          static_cast<u32>(file.size() - consumed), out.data() + written,
                          static_cast<u32>(out.size() - written), side),
                      0);
            consumed += read<u32>(side.records);
            written += read<u32>(side.records + 4);
        } while (side.result == 0 && consumed < file.size());
        EXPECT_EQ(consumed, file.size());
        EXPECT_EQ(written / 4, reference);
        EXPECT_EQ(instance_destroy(context, instance), 0);
    }
}

namespace fake = atrac9_fake;

// Puts a fake decoder kit under ajm whose samples can be worked out by hand: frame * 100 + sample
// * 10 + channel. The order, trimming and layout of the output can then be checked without real
// ATRAC9 data.
class AjmAtrac9 : public Ajm {
protected:
    void SetUp() override {
        Ajm::SetUp();
        set_atrac9_kit_for_test(&fake::kit);
        // The counter belongs to the fake and not to the test, so it would otherwise carry over
        // from the test before.
        fake::decodes = 0;
    }
    void TearDown() override {
        Ajm::TearDown();
        // The fake must not stay in place: the last test uses the plain Ajm fixture and relies on
        // the real kit. The ajm state is cleared before this, while the fake is still set.
        set_atrac9_kit_for_test(nullptr);
    }

    // Gives the instance the configuration record, without which a run job ends as not ready. It
    // writes its own batch from the start of the shared buffer, so call it before building other
    // jobs there.
    void initialise(u32 instance) {
        const u8 record[8] = {0xFE, 0, 0, 0, 0, 0, 0, 0};
        SideOutput side;
        u8* end = job_control(batch.data(), instance, bit(kFlagInitialise), const_cast<u8*>(record),
                              8, &side, sizeof(side), nullptr);
        ASSERT_EQ(start(end), 0);
        ASSERT_EQ(side.result, 0u);
    }

    // `written` is a size in bytes, two for each value, and must not exceed out.size().
    static std::vector<s16> samples_of(const std::vector<u8>& out, u32 written) {
        std::vector<s16> s(written / 2);
        std::memcpy(s.data(), out.data(), written);
        return s;
    }
};

TEST_F(AjmAtrac9, NotReadyUntilInitialised) {
    const u32 instance = create(kCodecAtrac9, 1);
    const auto input = fake::superframes(1);
    std::vector<u8> out(256, 0);
    SideOutput side;
    ASSERT_EQ(run(instance, kRunAll, input.data(), static_cast<u32>(input.size()), out.data(),
                  static_cast<u32>(out.size()), side),
              0);
    EXPECT_EQ(side.result, kResultNotReady);
    EXPECT_EQ(read<u32>(side.records + 4), 0u);
    // The job must stop before it reaches the kit, not decode and then throw the samples away.
    EXPECT_EQ(fake::decodes, 0);
}

TEST_F(AjmAtrac9, SuperframesWithPadding) {
    const u32 instance = create(kCodecAtrac9, 1);
    initialise(instance);
    const auto input = fake::superframes(2);
    std::vector<u8> out(256, 0);
    SideOutput side;
    ASSERT_EQ(run(instance,
                  kRunAll | bit(kFlagFormat) | bit(kFlagCodecInfo),
                  input.data(), static_cast<u32>(input.size()), out.data(),
                  static_cast<u32>(out.size()), side),
              0);
    EXPECT_EQ(side.result, kResultPartialInput);
    // Each fake superframe has four 8-byte frames and 8 bytes of padding, 40 in all. Two of them
    // are consumed whole, so the padding must be stepped over although it holds no samples.
    EXPECT_EQ(read<u32>(side.records), 80u);
    // Eight frames of 4 samples make 32, at 4 bytes each for stereo s16.
    EXPECT_EQ(read<u32>(side.records + 4), 128u);
    EXPECT_EQ(read<u64>(side.records + 8), 32u);
    const u8* format = side.records + 16;
    // A superframe of 40 bytes covers 4 * 4 = 16 samples, which at 48000 Hz comes to 960000 bit/s.
    EXPECT_EQ(read<u32>(format + 16), 48000u * 40 * 8 / 16); // bitrate
    const u8* info = side.records + 16 + 24 + 8 + 8;
    EXPECT_EQ(read<u32>(info), 40u);
    EXPECT_EQ(read<u32>(info + 4), 4u);
    EXPECT_EQ(read<u32>(info + 8), 40u);
    EXPECT_EQ(read<u32>(info + 12), 4u);
    const auto s = samples_of(out, 128);
    for (int f = 0; f < 8; ++f) {
        for (int i = 0; i < 4; ++i) {
            // A frame fills 8 interleaved values. Frame numbers run on across the superframe
            // boundary: the last pair, frame 7 sample 3, is 730 and 731.
            EXPECT_EQ(s[f * 8 + i * 2], f * 100 + i * 10);
            EXPECT_EQ(s[f * 8 + i * 2 + 1], f * 100 + i * 10 + 1);
        }
    }
}

TEST_F(AjmAtrac9, RiffHeaderGaplessEndAndPlanar) {
    // RIFF, fmt (52 bytes, the configuration word at payload byte 44), fact (total 9, skip 3),
    // data, then two superframes.
    std::vector<u8> input = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Appends a chunk id, a 4-byte size in the machine's byte order and the payload. RIFF wants
    // little-endian sizes, so this depends on a little-endian host.
    const auto chunk = [&](const char* id, std::vector<u8> payload) {
        input.insert(input.end(), id, id + 4);
        const u32 size = static_cast<u32>(payload.size());
        input.insert(input.end(), reinterpret_cast<const u8*>(&size),
                     reinterpret_cast<const u8*>(&size) + 4);
        input.insert(input.end(), payload.begin(), payload.end());
    };
    std::vector<u8> fmt(52, 0);
    fmt[44] = 0xFE;
    chunk("fmt ", fmt);
    chunk("fact", {9, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0});
    chunk("data", {});
    const std::size_t header = input.size();
    const auto frames = fake::superframes(2);
    input.insert(input.end(), frames.begin(), frames.end());

    for (const bool planar : {false, true}) {
        SCOPED_TRACE(planar);
        fake::decodes = 0;
        const u64 codec_flags = planar ? 0x101 : 0x1;
        // Codec flag 0 makes the decoder read the RIFF header, which is why this test never calls
        // initialise: the configuration, skip and total all come from the input. Flag 8 (0x100)
        // asks for planar output.
        const u32 instance = create(kCodecAtrac9, 1 | codec_flags << 32);
        std::vector<u8> out(256, 0);
        SideOutput side;
        ASSERT_EQ(run(instance, kRunAll, input.data(), static_cast<u32>(input.size()), out.data(),
                      static_cast<u32>(out.size()), side),
                  0);
        EXPECT_EQ(side.result, kResultPartialInput);
        EXPECT_EQ(read<u32>(side.records), input.size());
        // Samples 3 to 11: frame 0 sample 3, frames 1 and 2 whole; frame 3 is decoded and
        // dropped; the second superframe decodes its first frame, writes nothing and drops the
        // rest.
        EXPECT_EQ(read<u32>(side.records + 4), 9u * 4);
        EXPECT_EQ(fake::decodes, 8);
        (void)header;
        const auto s = samples_of(out, 36);
        std::vector<s16> expected;
        // In planar output the channels are grouped within each frame's piece, not over the whole
        // buffer. Frame 1 gives 100 110 120 130 101 111 121 131 when planar and 100 101 110 111
        // and so on when interleaved. The conditions on `planar` let one of the two loops run.
        const auto piece = [&](int frame, int from, int to) {
            for (int c = 0; c < 2 && planar; ++c) {
                for (int i = from; i < to; ++i) {
                    expected.push_back(static_cast<s16>(frame * 100 + i * 10 + c));
                }
            }
            for (int i = from; i < to && !planar; ++i) {
                for (int c = 0; c < 2; ++c) {
                    expected.push_back(static_cast<s16>(frame * 100 + i * 10 + c));
                }
            }
        };
        // One sample left of frame 0 after the skip of 3, then two whole frames: 1 + 4 + 4 = 9,
        // the total from the fact chunk.
        piece(0, 3, 4);
        piece(1, 0, 4);
        piece(2, 0, 4);
        EXPECT_EQ(s, expected);
        ASSERT_EQ(instance_destroy(context, instance), 0);
    }
}

TEST_F(AjmAtrac9, DecodeFailureAndFormats) {
    auto input = fake::superframes(1);
    // Frames are 8 bytes, so this is the first byte of the second frame; the fake fails on that
    // value.
    input[8] = 0xEE; // the second frame fails
    for (u32 format = 0; format < 3; ++format) {
        SCOPED_TRACE(format);
        const u32 instance = create(kCodecAtrac9, 1 | format << 7);
        initialise(instance);
        std::vector<u8> out(256, 0);
        SideOutput side;
        ASSERT_EQ(run(instance, kRunAll, input.data(), static_cast<u32>(input.size()), out.data(),
                      static_cast<u32>(out.size()), side),
                  0);
        EXPECT_EQ(side.result, kResultCodecError);
        // The kit's own error code is passed on in the internal word, beside the general codec
        // error in the result.
        EXPECT_EQ(side.internal, 0x1234);
        EXPECT_EQ(read<u32>(side.records), 8u); // the failed frame is not consumed
        const u32 size = format == 0 ? 2 : 4;
        // The frame before the failure is kept: 4 samples of 2 channels.
        ASSERT_EQ(read<u32>(side.records + 4), 8u * size);
        // Sample 1 of channel 1 of frame 0: 11.
        const u8* v = out.data() + 3 * size;
        if (format == 0) {
            EXPECT_EQ(read<s16>(v), 11);
        } else if (format == 1) {
            // The s32 format holds the 16-bit value in its upper half, 11 * 65536 = 720896, and
            // the float format divides it by 32768.
            EXPECT_EQ(read<s32>(v), 11 << 16);
        } else {
            EXPECT_FLOAT_EQ(read<float>(v), 11.0f / 32768.0f);
        }
    }
}

// The real kit: a job whose input is not where the previous frame ended decodes only what that
// input holds. The rest of a superframe in a buffer of its own goes on with the superframe;
// other bytes there would need a whole superframe, and the job ends with the codec error.
TEST_F(Ajm, Atrac9InputInAnotherBuffer) {
    const auto& f = atrac9_superframe::fixture();
    ASSERT_FALSE(f.expected.empty());
    const std::vector<u8>& sf = f.superframe;
    // The same length as the superframe but with the bytes in reverse, so that it cannot pass as
    // its continuation.
    const std::vector<u8> other(sf.rbegin(), sf.rend());
    const u32 instance = create(kCodecAtrac9, 1);
    u8 record[8] = {};
    std::memcpy(record, f.config.data(), 4);
    SideOutput side;
    ASSERT_EQ(start(job_control(batch.data(), instance, bit(kFlagInitialise), record, 8, &side,
                                sizeof(side), nullptr)),
              0);
    ASSERT_EQ(side.result, 0u);
    const auto frames = [&](std::size_t first, std::size_t count) {
        // A frame is 256 samples of one channel, so frames(1, 3) is samples 256 to 1023.
        return std::vector<s16>(f.expected[0].begin() + static_cast<long>(first * 256),
                                f.expected[0].begin() + static_cast<long>((first + count) * 256));
    };
    struct Job {
        const char* what;
        bool reset; // a control job resets the instance first
        const u8* input;
        u32 size;
        u64 flags;
        u32 result;
        s32 internal;
        std::vector<s16> samples;
    };
    const u64 stream = bit(kFlagStream);
    const u64 all = bit(kFlagRunToEnd) | stream;
    // The rows share one instance and depend on their order. The superframe is 480 bytes in four
    // frames of 120: the first row uses up 120 and the second offers the other 360 elsewhere. The
    // fifth row offers 360 bytes that do not continue the superframe, and as a new one would need
    // 480, it fails as too short.
    const Job jobs[] = {
        {"one frame", false, sf.data(), 480, stream, 0, 0, frames(0, 1)},
        {"the rest, in its own buffer", false, sf.data() + 120, 360, all, kResultPartialInput, 0,
         frames(1, 3)},
        {"one frame after a reset", true, sf.data(), 480, stream, 0, 0, frames(0, 1)},
        {"other bytes where the rest belongs", false, other.data(), 360, all, kResultCodecError,
         atrac9::kErrShortInput, {}},
        {"a superframe after a reset", true, sf.data(), 480, all, kResultPartialInput, 0,
         frames(0, 4)},
    };
    // Every buffer stays mapped, so that none lands where an earlier one's frame ended.
    std::vector<std::unique_ptr<TestSupport::GuardedBuffer>> buffers;
    for (const Job& job : jobs) {
        SCOPED_TRACE(job.what);
        if (job.reset) {
            // A reset drops the place within the superframe but not the configuration: the rows
            // after it decode from the first frame again without a new initialise job.
            ASSERT_EQ(start(job_control(batch.data(), instance, bit(kFlagReset), nullptr, 0, &side,
                                        sizeof(side), nullptr)),
                      0);
        }
        buffers.push_back(std::make_unique<TestSupport::GuardedBuffer>());
        const u8* input = buffers.back()->place(job.input, job.size);
        // 2048 samples are twice what a superframe gives, so a full output never ends a job here.
        std::vector<s16> out(2048, 0x5555);
        ASSERT_EQ(run(instance, job.flags, input, job.size, out.data(),
                      static_cast<u32>(out.size() * 2), side),
                  0);
        EXPECT_EQ(side.result, job.result);
        EXPECT_EQ(side.internal, job.internal);
        const u32 written = read<u32>(side.records + 4);
        // Must stop the test on a mismatch, because the range built below relies on `written`
        // lying within `out`.
        ASSERT_EQ(written, job.samples.size() * 2);
        EXPECT_EQ(std::vector<s16>(out.begin(), out.begin() + written / 2), job.samples);
    }
}

} // namespace
