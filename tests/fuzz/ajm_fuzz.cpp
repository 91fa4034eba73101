// The audio job path: ATRAC9 (and MP3) jobs over inputs the game fills, each input in a buffer
// of exactly its size, so that a read past a game buffer shows.
//
// Input: u8 codec (bit 0: ATRAC9, else MP3), u8 sample format, 4 configuration bytes, then
// jobs: u8 flags (bit 0 run to end, bit 1 reset, bit 2 split input in two, bit 3 gapless,
// bit 4 initialise again), u16 output bytes, u16 input bytes, the input.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "runtime/core/exports.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/stop.h"
#include "runtime/services/ajm.h"

extern "C" {
// The low heap is the plain C heap here, which keeps each block a separate allocation with its own
// bounds. The four functions must share one allocator, since free and realloc receive pointers
// from the other two.
void* velmoraport_low_malloc(std::size_t size) {
    return std::malloc(size);
}
void* velmoraport_low_calloc(std::size_t count, std::size_t size) {
    return std::calloc(count, size);
}
void velmoraport_low_free(void* pointer) {
    std::free(pointer);
}
void* velmoraport_low_realloc(void* pointer, std::size_t size) {
    return std::realloc(pointer, size);
}
void* runtime_lookup(const ExportEntry*, std::size_t, const char*) {
    return nullptr;
}
}

// Aborting makes a runtime stop count as a crash, so the fuzzer keeps the input that led to it.
void runtime_stop(int, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::abort();
}

namespace {

struct Reader {
    const u8* data;
    std::size_t size;
    std::size_t at = 0;

    bool Take(void* out, std::size_t n) {
        // Since at never passes size, this subtraction cannot wrap, whereas at + n could. A failed
        // Take copies nothing and leaves the position alone.
        if (size - at < n) {
            return false;
        }
        std::memcpy(out, data + at, n);
        at += n;
        return true;
    }
};

constexpr u64 Bit(u32 n) {
    return 1ull << n;
}

// Runs the one job written at batch; the side output follows the result record.
void Start(u32 context, std::vector<u8>& batch, u8* end) {
    u32 id = 0;
    // An id exists to wait for only if the start succeeded. Waiting lets the caller free its
    // buffers and reuse the batch once Start returns.
    if (ajm::batch_start(context, batch.data(), static_cast<u32>(end - batch.data()), 0, nullptr,
                         &id) == 0) {
        ajm::batch_wait(context, id);
    }
}

} // namespace

// Each input gets its own context and instance, so decoder state does not pass from one input to
// the next.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    Reader in{data, size};
    u8 header[6];
    if (!in.Take(header, sizeof(header))) {
        return 0;
    }
    const u32 codec = (header[0] & 1) != 0 ? ajm::kCodecAtrac9 : ajm::kCodecMp3;
    u32 context = 0;
    if (ajm::initialize(0, &context) != 0 || ajm::module_register(context, codec, 0) != 0) {
        std::abort();
    }
    u32 instance = 0;
    // The shift binds before the or: a format byte of 5 gives 2, and 1 | 2 << 7 is 257.
    const u64 flags = 1 | u64{header[1] % 3u} << 7;
    if (ajm::instance_create(context, codec, flags, &instance) != 0) {
        std::abort();
    }
    // The job writers are not told this size, so it must hold the largest job built below.
    std::vector<u8> batch(256);
    u8 side[128];
    u8 init[8] = {};
    std::memcpy(init, header + 2, 4);
    Start(context, batch,
          ajm::job_control(batch.data(), instance, Bit(ajm::kFlagInitialise), init, sizeof(init),
                           side, sizeof(side), nullptr));
    for (int jobs = 0; jobs < 16; ++jobs) {
        u8 job[5];
        if (!in.Take(job, sizeof(job))) {
            break;
        }
        // Low byte first, then reduced to at most 16383: bytes 0x00 and 0x50 make 20480, which
        // becomes 4096.
        const u32 output_size = (job[1] | u32{job[2]} << 8) % 16384;
        u32 input_size = job[3] | u32{job[4]} << 8;
        // A length beyond the remaining data is cut down to it, so the last job may be short or
        // empty.
        input_size = std::min<u32>(input_size, static_cast<u32>(in.size - in.at));
        // Each buffer exactly as large as its bytes.
        std::vector<u8> input(in.data + in.at, in.data + in.at + input_size);
        in.at += input_size;
        std::vector<u8> output(output_size);
        u64 job_flags = Bit(ajm::kFlagStream) | Bit(ajm::kFlagFormat) | Bit(ajm::kFlagCodecInfo);
        job_flags |= (job[0] & 1) != 0 ? Bit(ajm::kFlagRunToEnd) : 0;
        job_flags |= (job[0] & 2) != 0 ? Bit(ajm::kFlagReset) : 0;
        job_flags |= (job[0] & 8) != 0 ? Bit(ajm::kFlagGapless) : 0;
        if ((job[0] & 16) != 0) {
            Start(context, batch,
                  ajm::job_control(batch.data(), instance, Bit(ajm::kFlagInitialise), init,
                                   sizeof(init), side, sizeof(side), nullptr));
        }
        u8* end = nullptr;
        if ((job[0] & 4) != 0) {
            // Five bytes split into 2 and 3, and a single byte into 0 and 1. Separate allocations
            // make a read past the first half show.
            const u32 half = input_size / 2;
            auto* first = static_cast<u8*>(std::malloc(half));
            auto* second = static_cast<u8*>(std::malloc(input_size - half));
            // malloc(0) may return null, which memcpy must not be given even for zero bytes.
            if (half != 0) {
                std::memcpy(first, input.data(), half);
            }
            if (input_size != half) {
                std::memcpy(second, input.data() + half, input_size - half);
            }
            const ajm::Buffer inputs[2] = {{reinterpret_cast<u64>(first), half, 0},
                                           {reinterpret_cast<u64>(second), input_size - half, 0}};
            const ajm::Buffer outputs[1] = {{reinterpret_cast<u64>(output.data()), output_size, 0}};
            end = ajm::job_run_split(batch.data(), instance, job_flags, inputs, 2, outputs, 1, side,
                                     sizeof(side), nullptr);
            Start(context, batch, end);
            // Freed only now, because the job reads both halves until Start has waited for it.
            std::free(first);
            std::free(second);
        } else {
            end = ajm::job_run(batch.data(), instance, job_flags, input.data(), input_size,
                               output.data(), output_size, side, sizeof(side), nullptr);
            Start(context, batch, end);
        }
    }
    // A short job header breaks out of the loop and still gets here, so the context is released on
    // that path too.
    ajm::finalize(context);
    return 0;
}
