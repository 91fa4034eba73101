// Waveform utilities: RIFF/WAVE parsing into the console's waveform record, the file form, and
// block calculation.

#include <algorithm>
#include <cstring>
#include <fcntl.h>

#include "runtime/core/guest_pointer.h"
#include "runtime/services/audio_log.h"
#include "runtime/services/file.h"
#include "runtime/services/ngs2.h"

namespace ngs2 {
namespace {

// Reads RIFF/WAVE headers into a waveform record and turns sample positions into byte ranges, for
// PCM and ATRAC9. Both parse entry points zero the caller's record and hand a byte buffer to one
// shared parser, which walks the chunks, picks the waveform type and lays out one block, or two
// when a usable loop exists. The block calculation works from a format record with the same fields
// the parser fills: data offset, delay margin and codec configuration. ATRAC9 geometry comes from
// a decoder that is opened, asked and released for each question.
constexpr u32 kFileHead = 4096;
constexpr u64 kPathShown = 1024;

constexpr u16 kTagPcm = 1;
constexpr u16 kTagFloat = 3;
constexpr u16 kTagExtensible = 0xFFFE;
// Sub-formats of the extensible header: the console's ATRAC9, and the tail every format-tag
// sub-format shares after its first two bytes.
constexpr u8 kAtrac9Guid[16] = {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D,
                                0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C};
constexpr u8 kTagGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Copies instead of casting the pointer, since chunk fields can sit at any alignment. The value
// takes host byte order, so it matches RIFF's little-endian fields on a little-endian host.
u32 load32(const u8* p) {
    u32 value;
    std::memcpy(&value, p, 4);
    return value;
}

u16 load16(const u8* p) {
    u16 value;
    std::memcpy(&value, p, 2);
    return value;
}

// Compares exactly four bytes, so an id shorter than that needs its padding, as in "fmt " with the
// trailing space.
bool is_id(const u8* p, const char* id) {
    return std::memcmp(p, id, 4) == 0;
}

// The codec information of a configuration word, through a decoder opened for the question.
bool codec_info_for(u32 config, Atrac9CodecInfo& info) {
    void* handle = kit->get_handle();
    if (handle == nullptr) {
        return false;
    }
    u8 bytes[4];
    std::memcpy(bytes, &config, 4);
    // The information is asked for only after init succeeds, and the release below runs on either
    // outcome, so every path past the null check gives the handle back.
    const bool ok = kit->init(handle, bytes) == 0 && kit->codec_info(handle, &info) == 0;
    kit->release(handle);
    return ok;
}

// The waveform type the sound graph plays a format as, or 0 for one it cannot play.
u32 wave_type(u32 tag, u32 bits, const u8* sub_format) {
    if (tag == kTagExtensible) {
        if (sub_format == nullptr) {
            return 0;
        }
        if (std::memcmp(sub_format, kAtrac9Guid, 16) == 0) {
            return kWaveAtrac9;
        }
        if (std::memcmp(sub_format + 2, kTagGuidTail, 14) != 0) {
            return 0;
        }
        // The first two bytes of the sub-format stand in for the plain tag. A sub-format starting
        // 01 00 with 16 bits is then typed exactly like an ordinary PCM header.
        tag = load16(sub_format);
    }
    if (tag == kTagPcm && bits == 8) {
        return kWavePcm8;
    }
    if (tag == kTagPcm && bits == 16) {
        return kWavePcm16;
    }
    if (tag == kTagFloat && bits == 32) {
        return kWaveFloat;
    }
    return 0;
}

// Expects a zeroed record: a field whose chunk is absent keeps its zero, and the checks on
// data_size, config and delay rely on that. On failure the fields filled so far stay in the
// record.
s32 parse(const u8* data, u64 size, Ngs2WaveformInfo& info) {
    if (data == nullptr || size < 12 || !is_id(data, "RIFF") || !is_id(data + 8, "WAVE")) {
        return static_cast<s32>(kErrWaveform);
    }
    u32 format_tag = 0;
    u32 channels = 0;
    u32 bits = 0;
    const u8* sub_format = nullptr;
    bool have_fact = false;
    u32 fact_samples = 0;
    bool have_loop = false;
    u32 loop_start = 0;
    u32 loop_end = 0;
    // Each chunk's header has to fit before anything of it is read.
    for (u64 o = 20; o <= size;) {
        // o is the offset of a payload, so its 8-byte header lies just before it. The first chunk
        // header follows the 12-byte RIFF/WAVE preamble, which is why o starts at 20.
        const u8* header = data + o - 8;
        const u64 m = load32(header + 4);
        const u8* payload = data + o;
        const bool is_data = is_id(header, "data");
        // Only the data chunk may run past the buffer, because its payload is never read here,
        // just its place and size. With a 4096-byte head, data at 60 declaring 100000 bytes still
        // records 100000.
        if (!is_data && o + m > size) {
            break;
        }
        if (is_id(header, "fmt ") && m >= 16) {
            format_tag = load16(payload);
            channels = load16(payload + 2);
            info.format.sample_rate = load32(payload + 4);
            info.block_align = load16(payload + 12);
            bits = load16(payload + 14);
            sub_format = format_tag == kTagExtensible && m >= 40 ? payload + 24 : nullptr;
            if (m >= 52) {
                info.format.config = load32(payload + 44);
            }
        } else if (is_id(header, "fact") && m >= 4) {
            have_fact = true;
            fact_samples = load32(payload);
            if (m >= 8) {
                info.delay = load32(payload + 4);
            }
        } else if (is_id(header, "smpl") && m >= 60 && load32(payload + 28) != 0) {
            have_loop = true;
            loop_start = load32(payload + 44);
            loop_end = load32(payload + 48);
        } else if (is_data) {
            info.data_offset = static_cast<u32>(o);
            info.data_size = static_cast<u32>(m);
            // Chunks after the data can be reached only when the data ends inside the buffer.
            if (o + m > size) {
                break;
            }
        }
        // Chunks are padded to even length and the padding is not in the stored size: a 5-byte
        // payload advances by 5 + 1 + 8 = 14.
        o += m + (m & 1) + 8;
    }
    const u32 type = wave_type(format_tag, bits, sub_format);
    // The zero-channel check also protects the division that derives the sample count below.
    if (info.data_size == 0 || channels == 0 || type == 0) {
        return static_cast<s32>(kErrWaveform);
    }
    info.format.channels = channels;
    info.format.type = type;
    // A fact chunk wins over the derived count, for PCM too. ATRAC9 has no fixed bytes per sample,
    // so without a fact chunk its count stays 0.
    if (have_fact) {
        info.samples = fact_samples;
    } else if (type != kWaveAtrac9) {
        info.samples = info.data_size / (channels * pcm_bytes(type));
    }
    // A failed codec query does not fail the parse: the superframe fields stay 0, and the loop
    // split below then settles for a single block.
    Atrac9CodecInfo codec{};
    if (info.format.type == kWaveAtrac9 && info.format.config != 0 &&
        codec_info_for(info.format.config, codec)) {
        info.frame_samples = static_cast<u32>(codec.samples_per_frame);
        info.superframe_frames = static_cast<u32>(codec.frames_per_superframe);
        info.superframe_size = static_cast<u32>(codec.superframe_size);
        info.superframe_samples = info.frame_samples * info.superframe_frames;
    }
    if (have_loop) {
        info.loop_start = loop_start;
        info.loop_end = loop_end;
    } else {
        // loop_end is inclusive, so 1000 samples give 999; a zero count keeps 0 instead of
        // wrapping.
        info.loop_end = info.samples != 0 ? info.samples - 1 : 0;
    }
    info.format.frame_offset = info.data_offset;
    info.format.frame_margin = info.format.type == kWaveAtrac9 ? info.delay : 0;
    // One block over the whole data, skipping the delay. The loop code below changes only its size
    // and samples, so its offset and skip carry over.
    info.blocks[0] = {info.data_offset, info.data_size, 0, info.delay, info.samples, 0, 0};
    info.block_count = 1;
    if (!have_loop || loop_start >= loop_end || no_loop_blocks()) {
        return 0;
    }
    // One past the inclusive end, widened first so that an end of 0xFFFFFFFF does not wrap to 0.
    const u64 v = u64{loop_end} + 1;
    const u64 ls = loop_start;
    const u64 data_size = info.data_size;
    Ngs2Block& intro = info.blocks[0];
    Ngs2Block& loop = info.blocks[1];
    if (info.format.type == kWaveAtrac9) {
        const u64 s = info.superframe_samples;
        const u64 z = info.superframe_size;
        // Rejects unknown geometry before dividing by it, and a loop starting beyond the data,
        // which keeps data_size - z * b below positive.
        if (s == 0 || z == 0 || z * (ls / s) >= data_size) {
            return 0;
        }
        const u64 b = ls / s;
        // b is the superframe holding the loop start, c the count of superframes through the loop
        // end. With s = 1024, z = 512 and a loop of 1500..4095, b = 1 and c = 5119 / 1024 = 4. The
        // intro runs from the data start through the loop end, 2048 bytes; the loop block starts
        // 512 bytes in, takes 1536, skips 1500 % 1024 = 476 and plays 2596 samples.
        const u64 c = (s + loop_end) / s;
        intro.size = static_cast<u32>(std::min(z * c, data_size));
        intro.samples = static_cast<u32>(v - (loop_end < info.delay ? 0 : info.delay));
        loop = {static_cast<u32>(info.data_offset + z * b),
                static_cast<u32>(data_size < z * c ? data_size - z * b : z * (c - b)),
                0xFFFFFFFFu,
                static_cast<u32>(ls % s),
                static_cast<u32>(v - ls),
                0,
                0};
        info.block_count = 2;
        return 0;
    }
    const u64 a = u64{channels} * pcm_bytes(info.format.type);
    // A loop ending past the data leaves the single block. Passing this check also means v * a
    // fits in 32 bits, so the casts below lose nothing.
    if (data_size < v * a) {
        return 0;
    }
    // For 4-byte frames and a loop of 100..999, the intro takes 4000 bytes, and the loop block
    // starts 400 bytes in with 3600 bytes and 900 samples.
    intro.size = static_cast<u32>(v * a);
    intro.samples = static_cast<u32>(v);
    loop = {static_cast<u32>(info.data_offset + ls * a),
            static_cast<u32>((v - ls) * a),
            0xFFFFFFFFu,
            0,
            static_cast<u32>(v - ls),
            0,
            0};
    info.block_count = 2;
    return 0;
}

} // namespace
} // namespace ngs2

using namespace ngs2;

// An unwritable record is refused untouched; unreadable data reports a waveform error and leaves
// the record zeroed.
s32 ngs2_parse_data(const u8* data, u64 size, Ngs2WaveformInfo* info) {
    if (!guest_writes(info)) {
        return static_cast<s32>(kErrArgument);
    }
    std::memset(info, 0, sizeof(*info));
    const s32 result = guest_readable(data, size) ? parse(data, size, *info)
                                                  : static_cast<s32>(kErrWaveform);
    if (result != 0 && allow(counts.parse_data_failed, 50)) {
        runtime_audio_log("ngs2.parse_data_failed rc=%#x size=%llu", static_cast<u32>(result),
                          static_cast<unsigned long long>(size));
    }
    return result;
}

// Parses only the first kFileHead bytes found at offset, so the resulting data_offset counts from
// offset, not from the start of the file. A null path, failed open or empty read leaves the record
// zeroed with a waveform error.
s32 ngs2_parse_file(const char* path, u64 offset, Ngs2WaveformInfo* info) {
    if (!guest_writes(info)) {
        return static_cast<s32>(kErrArgument);
    }
    std::memset(info, 0, sizeof(*info));
    s32 result = static_cast<s32>(kErrWaveform);
    if (path != nullptr) {
        const int fd = runtime_file_open(path, O_RDONLY, 0);
        if (fd >= 0) {
            u8 head[kFileHead];
            const s64 got = runtime_file_pread(fd, head, sizeof(head), static_cast<s64>(offset));
            runtime_file_close(fd);
            if (got > 0) {
                // Passes the count actually read, so a short read never exposes the uninitialised
                // rest of head.
                result = parse(head, static_cast<u64>(got), *info);
            }
        }
    }
    if (allow(counts.parse_file, 200)) {
        const Ngs2Block& b0 = info->blocks[0];
        const Ngs2Block& b1 = info->blocks[1];
        runtime_audio_log(
            "ngs2.parse_file path=%.*s offset=%llu rc=%#x type=%#x channels=%u rate=%u samples=%u "
            "data_size=%u loop=%u..%u blocks=%u b0{off=%u size=%u skip=%u samples=%u} "
            "b1{off=%u size=%u rep=%u skip=%u samples=%u}",
            static_cast<int>(path != nullptr ? guest_text_length(path, kPathShown) : 6),
            path != nullptr ? path : "(null)", static_cast<unsigned long long>(offset),
            static_cast<u32>(result), info->format.type, info->format.channels, info->format.sample_rate,
            info->samples, info->data_size, info->loop_start, info->loop_end, info->block_count, b0.offset,
            b0.size, b0.skip, b0.samples, b1.offset, b1.size, b1.repeat, b1.skip, b1.samples);
    }
    return result;
}

// Once out proves writable it is always written, as a zeroed block on error. A type handled by
// neither branch, or ATRAC9 with a zero config, also gives a zeroed block, but with result 0. The
// extra arguments are only logged.
s32 ngs2_calc_block(const Ngs2WaveformFormat* format, u32 position, u32 samples, Ngs2Block* out, u64 extra0,
                    u64 extra1) {
    if (!guest_writes(out)) {
        return static_cast<s32>(kErrArgument);
    }
    Ngs2Block block{};
    s32 result = 0;
    if (!guest_reads(format)) {
        // An unreadable format is treated as null, so neither the calculation nor the log below
        // touches it.
        format = nullptr;
    }
    if (format == nullptr) {
        result = static_cast<s32>(kErrWaveform);
    } else if (format->type == kWavePcm8 || format->type == kWavePcm16 || format->type == kWaveFloat) {
        const u64 bytes = format->type == kWavePcm8 ? 1 : format->type == kWavePcm16 ? 2 : 4;
        // 64-bit, so the products below do not wrap before the final cast. For 16-bit stereo with
        // data at 44, position 100 gives offset 44 + 4 * 100 = 444.
        const u64 frame = u64{format->channels} * bytes;
        block.offset = static_cast<u32>(format->frame_offset + frame * position);
        block.size = static_cast<u32>(format->frame_offset + frame * (u64{samples} + position));
        block.samples = samples;
    } else if (format->type == kWaveAtrac9 && format->config != 0) {
        Atrac9CodecInfo codec{};
        const bool ok = codec_info_for(format->config, codec);
        const u64 h = ok ? u64(static_cast<u32>(codec.samples_per_frame)) *
                               static_cast<u32>(codec.frames_per_superframe)
                         : 0;
        // Kept signed so that a negative superframe size is caught by the check below, which also
        // keeps h from dividing as zero.
        const s64 z = ok ? codec.superframe_size : 0;
        if (h == 0 || z <= 0) {
            result = static_cast<s32>(kErrWaveform);
        } else {
            // Positions exclude the delay, so the margin is added before finding the superframe.
            // With margin 256, position 1000 and h = 1024, l = 1256, giving superframe 1 and a
            // skip of 232.
            const u64 l = u64{format->frame_margin} + position;
            const u64 m = l / h;
            // When samples is below position, e equals l and the block gets 0 samples instead of a
            // wrapped difference.
            const u64 e = samples < position ? l : u64{samples} + format->frame_margin;
            block.skip = static_cast<u32>(l % h);
            block.samples = static_cast<u32>(e - l);
            block.offset = static_cast<u32>(static_cast<u64>(z) * m);
            block.size = static_cast<u32>(static_cast<u64>(z) * std::max(m + 1, (e + h - 1) / h));
        }
    }
    *out = block;
    if (allow(counts.calc_block, 60)) {
        const Ngs2WaveformFormat f = format != nullptr ? *format : Ngs2WaveformFormat{};
        runtime_audio_log(
            "ngs2.calc_block type=%#x channels=%u rate=%u config=%#x frame_offset=%u frame_margin=%u "
            "position=%u samples=%u -> offset=%u size=%u skip=%u samples=%u rc=%#x "
            "extra_args=%llu,%llu",
            f.type, f.channels, f.sample_rate, f.config, f.frame_offset, f.frame_margin, position, samples,
            block.offset, block.size, block.skip, block.samples, static_cast<u32>(result),
            static_cast<unsigned long long>(extra0), static_cast<unsigned long long>(extra1));
    }
    return result;
}
