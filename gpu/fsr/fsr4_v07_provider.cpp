/*
 * Runs the upscaler on top of a table of backend callbacks. Creating a context copies the
 * installed table, creates the long-lived buffers and images and schedules their first clears.
 * Each dispatch then registers the four frame images, records optional exposure, pre, twelve
 * model, post and optional sharpening jobs, executes them and unregisters the images. History
 * lives in the context and moves forward only after a fully successful frame. A backend must be
 * installed before a context is created, while the jitter and phase count queries need no context.
 */
#include "gpu/fsr/fsr4_v07_provider.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu/fsr/fsr4_schedule.h"

namespace {

// The release store and acquire load pair up, so a thread that sees the pointer also sees the
// table contents written before it was installed.
std::atomic<const FfxFsr4BackendInterface*> g_backend{nullptr};

constexpr uint32_t kWeightsBytes = 1024;

// Returns the first match, or null at the end of the chain. Callers cast the result to a larger
// description, so the type tag must truthfully name the structure that begins with this header.
const FfxFsr4Header* Find(const FfxFsr4Header* chain, uint64_t type) {
    for (; chain; chain = chain->next) {
        if (chain->type == type) {
            return chain;
        }
    }
    return nullptr;
}

uint32_t CeilDiv(uint32_t value, uint32_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// Copying the bytes reads the bit pattern without breaking the aliasing rules, so floats can sit
// in uint32_t constant blocks.
uint32_t FloatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

FfxFsr4GpuJob ComputeJob(uint32_t pass, const FfxFsr4Dispatch& groups) {
    FfxFsr4GpuJob job{};
    job.type = kFsr4JobCompute;
    job.pipeline = pass + 1;
    job.dispatch[0] = groups.x;
    job.dispatch[1] = groups.y;
    job.dispatch[2] = groups.z;
    // Unused slots hold -1, because the zeros left by value initialization would look like
    // resource index 0.
    std::fill(std::begin(job.sampled_images), std::end(job.sampled_images), -1);
    std::fill(std::begin(job.storage_images), std::end(job.storage_images), -1);
    job.storage_buffer = -1;
    std::fill(std::begin(job.read_buffers), std::end(job.read_buffers), -1);
    std::fill(std::begin(job.write_buffers), std::end(job.write_buffers), -1);
    return job;
}

// The count covers the highest binding used, not the number of calls, so the call order is free
// and gaps stay -1. The pre pass binds 0 to 4 and 6, which gives a count of 7 with slot 5 empty.
void Sampled(FfxFsr4GpuJob& job, uint32_t binding, uint32_t resource) {
    job.sampled_images[binding] = static_cast<int32_t>(resource);
    job.sampled_count = std::max(job.sampled_count, binding + 1);
}

void Storage(FfxFsr4GpuJob& job, uint32_t binding, uint32_t resource) {
    // Storage bindings start at 21, and a smaller number would wrap around and index far outside
    // the array. Binding 24 lands in slot 3 and raises the count to at least 4.
    const uint32_t slot = binding - 21;
    job.storage_images[slot] = static_cast<int32_t>(resource);
    job.storage_count = std::max(job.storage_count, slot + 1);
}

void StorageBuffer(FfxFsr4GpuJob& job, uint32_t resource) {
    job.storage_buffer = static_cast<int32_t>(resource);
    job.storage_buffer_slot = kFsr4StorageBufferSlot;
    job.storage_buffer_count = 1;
}

// Slots fill in call order, unlike the image helpers, so the main block must be added before the
// weights. Offset and size are copied here, which means the block has to be staged first.
void Constants(FfxFsr4GpuJob& job, const FfxFsr4ConstantBuffer& block) {
    job.constant_buffers[job.constant_count++] = {block.offset, block.size};
}

// Stops at the first error and releases nothing itself; ffxFsr4V07CreateContext destroys the
// backend context when this fails.
FfxFsr4Error CreateResources(FfxFsr4V07Context& ctx) {
    FfxFsr4Table* t = &ctx.backend;
    const uint64_t scratch = ffxFsr4GetDot4ScratchSize(ctx.max_upscale_size[0],
                                                       ctx.max_upscale_size[1]);
    uint64_t initializer_size = 0;
    const void* initializer = ffxFsr4VkGetModelInitializer(t, &initializer_size);
    // Buffer sizes are also stored in a 32-bit width field, so 4 GiB or more would be truncated. A
    // zero scratch size means the upscale size was rejected.
    if (scratch == 0 || scratch >= (1ull << 32) || !initializer || initializer_size == 0 ||
        initializer_size >= (1ull << 32)) {
        return kFfxFsr4InvalidArgument;
    }
    const auto buffer = [&](uint64_t size, const void* data, uint32_t* index) {
        FfxFsr4ResourceDescription d{};
        d.kind = 0;
        d.width = static_cast<uint32_t>(size);
        d.byte_size = size;
        d.initial_data = data;
        return t->cbCreateRes(t, &d, ctx.effect_id, index);
    };
    const auto image = [&](uint32_t format, uint32_t width, uint32_t height, uint32_t* index) {
        const FfxFsr4ResourceDescription d{2, format, width, height, nullptr, 0};
        return t->cbCreateRes(t, &d, ctx.effect_id, index);
    };
    const uint32_t uw = ctx.max_upscale_size[0];
    const uint32_t uh = ctx.max_upscale_size[1];
    // Each step runs only while e is still zero, so the first error is kept and later resources
    // are not requested.
    FfxFsr4Error e = buffer(scratch, nullptr, &ctx.scratch_buffer);
    if (!e) e = buffer(initializer_size, initializer, &ctx.initializer_buffer);
    if (!e) e = image(4, uw, uh, &ctx.history_color);
    // Two feature images are needed because a frame reads the previous features while writing the
    // new ones.
    if (!e) e = image(10, uw, uh, &ctx.history_features[0]);
    if (!e) e = image(10, uw, uh, &ctx.history_features[1]);
    if (!e) e = image(4, uw, uh, &ctx.prepass_output);
    if (!e) e = image(4, uw, uh, &ctx.sharpen_input);
    if (!e) e = image(28, 2, 1, &ctx.exposure);
    if (!e) e = image(8, 1, 1, &ctx.spd_counter);
    // One texel stands for up to 16x16 render pixels, rounded up so the edge is covered: a height
    // of 1080 gives 68 rows.
    if (!e) e = image(28, CeilDiv(ctx.max_render_size[0], 16), CeilDiv(ctx.max_render_size[1], 16),
                      &ctx.spd_luminance);
    if (e) {
        return e;
    }
    // These are cleared to zero so the first frame does not sample undefined history. Creation
    // only schedules the clears; cbExecuteJobs is first called from ffxFsr4V07Dispatch.
    const uint32_t zeroed[] = {ctx.history_color, ctx.history_features[0], ctx.history_features[1],
                               ctx.prepass_output, ctx.sharpen_input, ctx.spd_counter};
    FfxFsr4GpuJob clear{};
    clear.type = kFsr4JobClear;
    for (uint32_t target : zeroed) {
        clear.clear_target = target;
        if ((e = t->cbScheduleJob(t, &clear)) != kFfxFsr4Ok) {
            return e;
        }
    }
    // Exposure starts at 1 instead of 0, a neutral value for frames that run without auto
    // exposure. The same job record is reused, so this must follow the loop of zero clears.
    clear.clear_target = ctx.exposure;
    clear.clear_value[0] = 1.0f;
    if ((e = t->cbScheduleJob(t, &clear)) != kFfxFsr4Ok) {
        return e;
    }
    ctx.history_index = 0;
    ctx.previous_pre_exposure = 1.0f;
    ctx.previous_auto_exposure = false;
    // Set last, because dispatch and the debug getter refuse a context whose resources are not all
    // in place.
    ctx.ready = true;
    return kFfxFsr4Ok;
}

// Everything after registration; any failure leaves the unregistration to the caller.
bool RecordUpscale(FfxFsr4V07Context& ctx, const FfxFsr4UpscaleDispatchDescription& d,
                   const uint32_t upscale[2], const FfxFsr4Dot4Schedule& schedule,
                   const uint32_t inputs[4], float pre_exposure) {
    FfxFsr4Table* t = &ctx.backend;
    // The order must match the resources array in ffxFsr4V07Dispatch, which fills these indices.
    const uint32_t color = inputs[0], depth = inputs[1], motion = inputs[2], output = inputs[3];
    const float rw = static_cast<float>(d.render_size[0]);
    const float rh = static_cast<float>(d.render_size[1]);
    const float uw = static_cast<float>(upscale[0]);
    const float uh = static_cast<float>(upscale[1]);
    // Positions are a fixed layout shared with the shaders. Words 0 to 13 hold the floats below,
    // 16 to 24 are set one by one, and 14, 15 and 25 stay zero.
    uint32_t main_block[26] = {};
    const float floats[14] = {1.0f / uw,
                              1.0f / uh,
                              uw / rw,
                              uh / rh,
                              rw / uw,
                              rh / uh,
                              d.jitter[0],
                              d.jitter[1],
                              d.motion_vector_scale[0] / rw,
                              d.motion_vector_scale[1] / rh,
                              static_cast<float>(ctx.max_upscale_size[0]),
                              static_cast<float>(ctx.max_upscale_size[1]),
                              static_cast<float>(ctx.max_render_size[0]),
                              static_cast<float>(ctx.max_render_size[1])};
    for (int i = 0; i < 14; ++i) {
        main_block[i] = FloatBits(floats[i]);
    }
    main_block[16] = schedule.width8;
    main_block[17] = schedule.height8;
    main_block[18] = d.reset ? 1 : 0;
    main_block[19] = d.render_size[0];
    main_block[20] = d.render_size[1];
    main_block[21] = FloatBits(pre_exposure);
    main_block[22] = FloatBits(ctx.previous_pre_exposure);
    main_block[23] = d.enable_sharpening ? 1 : 0;
    main_block[24] = FloatBits(d.sharpness);

    uint64_t weights_size = 0;
    const void* weights = ffxFsr4VkGetPrePassWeights(t, &weights_size);
    // The size must match exactly, since kWeightsBytes is what gets staged below whatever size was
    // reported.
    if (!weights || weights_size != kWeightsBytes) {
        return false;
    }
    FfxFsr4ConstantBuffer main_cb{}, weights_cb{}, exposure_cb{}, sharpen_cb{};
    // A nonzero return is an error, and the second block is not staged if the first one fails.
    if (t->cbStageCbuf(t, main_block, sizeof(main_block), &main_cb) ||
        t->cbStageCbuf(t, weights, kWeightsBytes, &weights_cb)) {
        return false;
    }

    // Exposure has to be settled before the pre pass, which samples it, as do the post and
    // sharpening passes.
    if (d.auto_exposure) {
        FfxFsr4SpdSchedule spd{};
        if (!ffxFsr4BuildSpdSchedule(d.render_size[0], d.render_size[1], &spd)) {
            return false;
        }
        const uint32_t block[8] = {spd.mips,
                                   spd.work_groups,
                                   0,
                                   0,
                                   FloatBits(1.0f / rw),
                                   FloatBits(1.0f / rh),
                                   FloatBits(pre_exposure),
                                   0};
        if (t->cbStageCbuf(t, block, sizeof(block), &exposure_cb)) {
            return false;
        }
        // These group counts equal spd.groups_x and spd.groups_y. A 1920x1080 render gives 30x17
        // groups, and the constant block carries their product, 510.
        FfxFsr4GpuJob job = ComputeJob(15, {CeilDiv(d.render_size[0], 64),
                                            CeilDiv(d.render_size[1], 64), 1});
        Sampled(job, 0, color);
        Storage(job, 21, ctx.spd_counter);
        Storage(job, 22, ctx.spd_luminance);
        Storage(job, 23, ctx.exposure);
        Constants(job, exposure_cb);
        if (t->cbScheduleJob(t, &job)) {
            return false;
        }
    } else if (ctx.previous_auto_exposure) {
        // The image still holds the last computed exposure, so it is reset to 1 once when auto
        // exposure is switched off. Later frames skip this because previous_auto_exposure is then
        // false.
        FfxFsr4GpuJob clear{};
        clear.type = kFsr4JobClear;
        clear.clear_target = ctx.exposure;
        clear.clear_value[0] = 1.0f;
        if (t->cbScheduleJob(t, &clear)) {
            return false;
        }
    }

    // This is the image written by the last successful frame. The post pass writes the other one,
    // and dispatch swaps the index afterwards.
    const uint32_t features = ctx.history_features[ctx.history_index];
    FfxFsr4GpuJob pre = ComputeJob(0, schedule.dispatch[0]);
    // The pre pass reads the old history color and the post pass overwrites the same image, so
    // their order cannot be changed.
    Sampled(pre, 0, ctx.history_color);
    Sampled(pre, 1, motion);
    Sampled(pre, 2, depth);
    Sampled(pre, 3, color);
    Sampled(pre, 4, features);
    Sampled(pre, 6, ctx.exposure);
    Storage(pre, 24, ctx.prepass_output);
    StorageBuffer(pre, ctx.scratch_buffer);
    Constants(pre, main_cb);
    Constants(pre, weights_cb);
    if (t->cbScheduleJob(t, &pre)) {
        return false;
    }
    // The model passes share one scratch buffer as both input and output, so they must be
    // scheduled in ascending order. The initializer buffer is bound for reading only.
    for (uint32_t pass = 1; pass <= 12; ++pass) {
        FfxFsr4GpuJob job = ComputeJob(pass, schedule.dispatch[pass]);
        job.read_buffers[0] = static_cast<int32_t>(ctx.scratch_buffer);
        job.read_buffers[1] = static_cast<int32_t>(ctx.initializer_buffer);
        job.write_buffers[0] = job.write_buffers[1] = static_cast<int32_t>(ctx.scratch_buffer);
        job.read_count = job.write_count = 2;
        if (t->cbScheduleJob(t, &job)) {
            return false;
        }
    }
    FfxFsr4GpuJob post = ComputeJob(13, schedule.dispatch[13]);
    Sampled(post, 3, color);
    Sampled(post, 6, ctx.exposure);
    Sampled(post, 9, ctx.prepass_output);
    Storage(post, 22, ctx.history_color);
    // With sharpening on, the result goes to an intermediate image and the sharpening pass writes
    // the real output. Otherwise the post pass writes the output directly.
    Storage(post, 23, d.enable_sharpening ? ctx.sharpen_input : output);
    Storage(post, 27, ctx.history_features[1 - ctx.history_index]);
    StorageBuffer(post, ctx.scratch_buffer);
    Constants(post, main_cb);
    if (t->cbScheduleJob(t, &post)) {
        return false;
    }
    if (d.enable_sharpening) {
        // Maps sharpness 0, 0.5 and 1 to 0.25, 0.5 and 1. Out-of-range input is clamped here,
        // while the main block carries the raw value.
        const float s = std::exp2(2.0f * std::clamp(d.sharpness, 0.0f, 1.0f) - 2.0f);
        const uint32_t half = Fsr4::FloatToHalfTruncated(s);
        // The second word repeats the half-precision value in both 16-bit halves: for s = 0.5 the
        // half is 0x3800 and the word is 0x38003800.
        const uint32_t block[8] = {FloatBits(s), half | (half << 16), 0, 0, FloatBits(pre_exposure),
                                   0, 0, 0};
        if (t->cbStageCbuf(t, block, sizeof(block), &sharpen_cb)) {
            return false;
        }
        FfxFsr4GpuJob rcas = ComputeJob(14, schedule.dispatch[14]);
        Sampled(rcas, 6, ctx.exposure);
        Sampled(rcas, 18, ctx.sharpen_input);
        Storage(rcas, 32, output);
        Constants(rcas, sharpen_cb);
        if (t->cbScheduleJob(t, &rcas)) {
            return false;
        }
    }
    return true;
}

} // Anonymous namespace

namespace Fsr4 {

// Converts to half precision by dropping the low mantissa bits instead of rounding to nearest. For
// example 0.7 becomes 0x3999, where rounding would give 0x399A.
uint16_t FloatToHalfTruncated(float value) {
    const uint32_t bits = FloatBits(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
    const float magnitude = std::fabs(value);
    // NaN is handled first because it fails both comparisons below and would otherwise be packed
    // as a normal number.
    if (std::isnan(value)) {
        return sign | 0x7E00;
    }
    // 65504 is the largest finite half, so anything above it becomes infinity with the sign kept.
    if (magnitude > 65504.0f) {
        return sign | 0x7C00;
    }
    if (magnitude < 0x1p-14f) {
        // Subnormal steps of 2^-24, truncated.
        return sign | static_cast<uint16_t>(magnitude * 0x1p24f);
    }
    // Moves the exponent from bias 127 to bias 15. Magnitudes here are at least 2^-14, so the
    // result is 1 or more and the unsigned arithmetic ends in range.
    const uint32_t exponent = ((bits >> 23) & 0xFF) - 127 + 15;
    return sign | static_cast<uint16_t>((exponent << 10) | ((bits >> 13) & 0x3FF));
}

} // namespace Fsr4

// Stores the pointer without copying the table, so the table must stay alive while contexts may be
// created from it. Passing null makes later creation fail; existing contexts keep their own copy.
void ffxFsr4V07SetBackendInterface(const FfxFsr4BackendInterface* table) {
    g_backend.store(table, std::memory_order_release);
}

int32_t ffxFsr4V07CreateContext(FfxFsr4V07Context** out, const FfxFsr4Header* chain,
                                const void*) {
    if (!out || !chain) {
        return kFsr4V07BadParameter;
    }
    const FfxFsr4BackendInterface* backend = g_backend.load(std::memory_order_acquire);
    if (!backend) {
        return kFsr4V07Failed;
    }
    const auto* d = reinterpret_cast<const FfxFsr4UpscaleCreateDescription*>(
        Find(chain, kFsr4CreateUpscaleType));
    if (!d || d->max_render_size[0] == 0 || d->max_render_size[1] == 0 ||
        d->max_upscale_size[0] == 0 || d->max_upscale_size[0] > 7680 ||
        d->max_upscale_size[1] == 0 || d->max_upscale_size[1] > 4320) {
        return kFsr4V07BadParameter;
    }
    // Zeroed memory leaves backend_created and ready false until their steps succeed. It must be
    // released with std::free, as the failure paths and the destroy function do.
    auto* ctx = static_cast<FfxFsr4V07Context*>(std::calloc(1, sizeof(FfxFsr4V07Context)));
    if (!ctx) {
        return kFsr4V07Failed;
    }
    // A copy ties the context to the backend it was created with, even if another table is
    // installed later. Callbacks receive the address of this copy, so the context must not be
    // moved.
    ctx->backend = *backend;
    std::memcpy(ctx->max_render_size, d->max_render_size, sizeof(ctx->max_render_size));
    std::memcpy(ctx->max_upscale_size, d->max_upscale_size, sizeof(ctx->max_upscale_size));
    ctx->flags = d->flags;
    FfxFsr4Table* t = &ctx->backend;
    if (!t->cbCreateBackendCtx ||
        t->cbCreateBackendCtx(t, kFsr4EffectUpscale, nullptr, &ctx->effect_id) != kFfxFsr4Ok) {
        std::free(ctx);
        return kFsr4V07Failed;
    }
    ctx->backend_created = true;
    if (CreateResources(*ctx) != kFfxFsr4Ok) {
        // The backend context goes first, since the callback table lives inside the memory freed
        // next. The caller's pointer is written only on success.
        t->cbDestroyBackendCtx(t, ctx->effect_id);
        std::free(ctx);
        return kFsr4V07Failed;
    }
    *out = ctx;
    return kFsr4V07Ok;
}

// Clears the caller's pointer after freeing, so a second call through the same variable returns
// kFsr4V07BadParameter.
int32_t ffxFsr4V07DestroyContext(FfxFsr4V07Context** context, const void*) {
    if (!context || !*context) {
        return kFsr4V07BadParameter;
    }
    FfxFsr4V07Context* ctx = *context;
    if (ctx->backend_created) {
        ctx->backend.cbDestroyBackendCtx(&ctx->backend, ctx->effect_id);
    }
    std::free(ctx);
    *context = nullptr;
    return kFsr4V07Ok;
}

int32_t ffxFsr4V07Dispatch(FfxFsr4V07Context** context, const FfxFsr4Header* chain) {
    if (!context || !*context || !chain) {
        return kFsr4V07BadParameter;
    }
    FfxFsr4V07Context& ctx = **context;
    if (!ctx.backend_created || !ctx.ready) {
        return kFsr4V07Failed;
    }
    const auto* d = reinterpret_cast<const FfxFsr4UpscaleDispatchDescription*>(
        Find(chain, kFsr4DispatchUpscaleType));
    if (!d || !d->command_buffer) {
        return kFsr4V07BadParameter;
    }
    // A zero upscale size falls back to the context maximum for that axis alone. Both sizes must
    // stay within the limits given at creation, because the internal images were sized from them.
    uint32_t upscale[2] = {d->upscale_size[0], d->upscale_size[1]};
    for (int i = 0; i < 2; ++i) {
        if (upscale[i] == 0) {
            upscale[i] = ctx.max_upscale_size[i];
        }
        if (d->render_size[i] == 0 || d->render_size[i] > ctx.max_render_size[i] ||
            upscale[i] > ctx.max_upscale_size[i]) {
            return kFsr4V07BadParameter;
        }
    }
    FfxFsr4Dot4Schedule schedule{};
    if (!ffxFsr4BuildDot4Schedule(upscale[0], upscale[1], &schedule)) {
        return kFsr4V07BadParameter;
    }
    FfxFsr4Table* t = &ctx.backend;
    const FfxFsr4Resource* resources[4] = {&d->color, &d->depth, &d->motion_vectors, &d->output};
    uint32_t inputs[4] = {};
    bool registered = true;
    // All four images are required. A zero handle or a failed registration ends the loop, and the
    // shared failure path below then unregisters whatever was added.
    for (int i = 0; i < 4 && registered; ++i) {
        registered = resources[i]->handle != 0 &&
                     t->cbRegisterRes(t, resources[i], ctx.effect_id, &inputs[i]) == kFfxFsr4Ok;
    }
    // Zero, negative and NaN values fail the comparison and become 1, which also keeps them out of
    // the stored previous exposure.
    const float pre_exposure = d->pre_exposure > 0.0f ? d->pre_exposure : 1.0f;
    if (!registered || !RecordUpscale(ctx, *d, upscale, schedule, inputs, pre_exposure)) {
        t->cbUnregisterRes(t, d->command_buffer, ctx.effect_id);
        return kFsr4V07Failed;
    }
    const FfxFsr4Error executed = t->cbExecuteJobs(t, d->command_buffer);
    // Unregistration runs even when execution failed, so both results are collected before either
    // is tested.
    const FfxFsr4Error unregistered = t->cbUnregisterRes(t, d->command_buffer, ctx.effect_id);
    if (executed != kFfxFsr4Ok || unregistered != kFfxFsr4Ok) {
        return kFsr4V07Failed;
    }
    // Committed only after full success. A failed frame leaves the index alone, so the next one
    // reads the same feature image again.
    ctx.previous_pre_exposure = pre_exposure;
    ctx.previous_auto_exposure = d->auto_exposure;
    ctx.history_index = 1 - ctx.history_index;
    return kFsr4V07Ok;
}

// Answers every query it recognizes in the chain and skips other types. Success is returned even
// when an entry was skipped, so callers should preset their outputs.
int32_t ffxFsr4V07Query(const void*, const FfxFsr4Header* chain) {
    if (!chain) {
        return kFsr4V07BadParameter;
    }
    for (; chain; chain = chain->next) {
        if (chain->type == kFsr4QueryJitterOffsetType) {
            const auto* q = reinterpret_cast<const FfxFsr4QueryJitterOffset*>(chain);
            // A zero phase count, or the one quotient that overflows, has no answer.
            if (!q->x || !q->y || q->phase_count == 0 ||
                (q->phase_count == -1 && q->index == INT32_MIN)) {
                continue;
            }
            // The remainder takes the sign of the index, so a negative index can give a negative
            // phase, which is answered with the fixed corner offset of -0.5.
            const int32_t i = q->index % q->phase_count;
            if (i < 0) {
                *q->x = -0.5f;
                *q->y = -0.5f;
                continue;
            }
            // Mirrors the base digits of n behind the point, which spreads successive values
            // evenly over 0 to 1. In base 2, n = 3 gives 1/2 + 1/4 = 0.75.
            const auto radical_inverse = [](uint32_t n, uint32_t base) {
                float result = 0.0f;
                float scale = 1.0f / static_cast<float>(base);
                for (; n > 0; n /= base) {
                    result += static_cast<float>(n % base) * scale;
                    scale /= static_cast<float>(base);
                }
                return result;
            };
            // Starting at 1 avoids the first sample being zero in both bases. Index 0 gives x = 0
            // and y of about -0.167 after centering.
            const uint32_t n = static_cast<uint32_t>(i) + 1;
            *q->x = radical_inverse(n, 2) - 0.5f;
            *q->y = radical_inverse(n, 3) - 0.5f;
        } else if (chain->type == kFsr4QueryPhaseCountType) {
            const auto* q = reinterpret_cast<const FfxFsr4QueryPhaseCount*>(chain);
            if (!q->phase_count) {
                continue;
            }
            // Avoids dividing by zero and reports the same count as a ratio of 1.
            if (q->second_width == 0) {
                *q->phase_count = 8;
                continue;
            }
            const float ratio =
                static_cast<float>(q->first_width) / static_cast<float>(q->second_width);
            // The count grows with the area ratio: 3840 over 1920 gives 8 * 4 = 32. Clamping to 1
            // to 256 keeps the conversion to an integer in range.
            const float count = std::ceil(8.0f * ratio * ratio);
            *q->phase_count = static_cast<int32_t>(std::clamp(count, 1.0f, 256.0f));
        }
    }
    return kFsr4V07Ok;
}

// Accepts any configuration and changes nothing.
int32_t ffxFsr4V07Configure(const void*, const void*) {
    return kFsr4V07Ok;
}

int32_t ffxFsr4GetDebugResource(FfxFsr4V07Context** context, uint32_t which,
                                FfxFsr4Resource* out) {
    if (!context || !*context || !out || which > 1) {
        return 0;
    }
    FfxFsr4V07Context& ctx = **context;
    FfxFsr4Table* t = &ctx.backend;
    // The two getter callbacks are optional in the table, so they are tested here before use.
    if (!ctx.backend_created || !ctx.ready || !t->cbGetRes || !t->cbGetResDesc) {
        return 0;
    }
    const uint32_t index = which == 0 ? ctx.history_color : ctx.prepass_output;
    *out = t->cbGetRes(t, index);
    out->description = t->cbGetResDesc(t, index);
    // Returns 1 only for a real handle with a nonzero size. The output record has already been
    // written by then, so the return value decides whether it may be used.
    return out->handle != 0 && out->description.width != 0 && out->description.height != 0 ? 1
                                                                                          : 0;
}
