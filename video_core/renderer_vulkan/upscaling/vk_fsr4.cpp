/*
 * Records temporal upscaling of a frame into the caller's command buffer, by one of two paths
 * picked on each call from the upscaler setting: the v07 INT8 model on its Vulkan back end, or the
 * FSR 4.1.1 replay. Both build their objects on first use, and the v07 path rebuilds them when the
 * preset or output size changes. Both also queue the scheduler tick of what they record, which
 * tells them when the GPU is done with older frames. Failures land in one shared problem text and
 * a fatal flag that the owner can read after Record returns false.
 */
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "gpu/fsr/fsr4_schedule.h"
#include "gpu/fsr/fsr4_v07_provider.h"
#include "gpu/fsr/fsr4_vk_backend.h"
#include "gpu/shim/base/settings.h"
#include "shader_recompiler/backend/spirv/module_validation.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include "common/switches.h"

namespace Vulkan {

namespace {

// The value of the upscaler setting that sends Record to Record411; other values take the v07
// path.
constexpr s32 kUpscalerFsr411 = 3;
// Exact file sizes that CreateBackend demands of the initializer and the weights; a mismatch is a
// fatal failure.
constexpr u64 kInitializerBytes = 89'216;
constexpr u64 kWeightsBytes = 1'024;
constexpr u32 kComputeShaderStage = 0x800;
constexpr u32 kShaderRead = 0x20;
// The read bit 0x20 together with the write bit 0x40, used for the output image.
constexpr u32 kShaderReadWrite = 0x60;

std::string EnvOr(Common::Switches::Name name, const char* fallback) {
    const char* value = Common::Switches::Text(name);
    // A switch that is unset and one set to an empty text both give the fallback.
    return value && value[0] != '\0' ? value : fallback;
}

bool ReadFile(const std::string& path, std::vector<u8>& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return false;
    }
    // Takes the size by seeking to the end. Once a step fails, ok stays false and the later steps
    // are skipped, but the file is still closed below. An empty file counts as a success with an
    // empty vector.
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(size));
        ok = std::fread(out.data(), 1, out.size(), file) == out.size();
    }
    std::fclose(file);
    return ok;
}

u32 Align8(u32 value) {
    // Rounds up to a multiple of 8: 1081 becomes 1088, while 1080 stays as it is.
    return (value + 7u) & ~7u;
}

FfxFsr4Resource Resource(const Fsr4Upscaler::Image& image, u32 format, u32 state) {
    FfxFsr4Resource r{};
    // The handle is the image view, the same one that Record registers with the back end
    // beforehand.
    r.handle = reinterpret_cast<u64>(image.view);
    r.description = {2, format, image.width, image.height, 1, 1, 0, 0};
    r.state = state;
    return r;
}

} // Anonymous namespace

struct Fsr4Upscaler::Impl {
    // Ties the index given to the back end for a frame to the scheduler tick it was recorded
    // under. Entries are queued in recording order, so the front is the oldest.
    struct InFlight {
        u64 frame;
        u64 tick;
    };

    const Instance& instance;
    Scheduler& scheduler;
    // Memory of the back end's context. Destroy hands its address back to the back end, so it must
    // not be resized while backend_ready is set.
    std::vector<u8> scratch;
    FfxFsr4BackendInterface backend{};
    bool backend_ready = false;
    FfxFsr4V07Context* provider = nullptr;
    bool provider_ready = false;
    // The quality the provider was built for. -1 matches no clamped quality, so it forces a
    // rebuild.
    s32 preset = -1;
    u32 output_width = 0;
    u32 output_height = 0;
    std::string problem;
    // Sticky: Fail can set it, and nothing here clears it, not even a later success.
    bool fatal = false;
    // Keeps counting across rebuilds, and an index is used up even if its frame fails to begin.
    u64 next_frame = 1;
    std::deque<InFlight> in_flight;
    std::unique_ptr<Fsr411::Upscaler> replay;
    // Ticks of recorded replays, oldest first; Record411 keeps at most 8 of them.
    std::deque<u64> replay_ticks;
    std::string replay_description;

    Impl(const Instance& instance_, Scheduler& scheduler_)
        : instance{instance_}, scheduler{scheduler_} {}

    ~Impl() {
        // The owner may have finished and reset the scheduler's command buffer already: wait
        // for what was submitted without ending a command buffer. Work still in the open command
        // buffer is the owner's to submit or drop.
        Destroy(true);
        // Destroy returns without waiting when the v07 path holds no objects, so the replay needs
        // a wait of its own.
        if (!replay_ticks.empty()) {
            scheduler.WaitSubmitted();
            replay_ticks.clear();
        }
        // replay_ticks is declared after replay and would be destroyed before it. Resetting here
        // means that BeforeReplayRelease, if called during the teardown, still finds a live and
        // empty list and returns at once.
        replay.reset();
    }

    void Fail(const std::string& text, bool is_fatal) {
        // Prints when the text changes, so a failure repeated on each frame is logged once. A
        // success in between clears the text, and the same failure is then printed again.
        if (text != problem) {
            std::printf("Upscaler: FSR 4 unavailable: %s\n", text.c_str());
        }
        problem = text;
        fatal = fatal || is_fatal;
    }

    bool ModelFeatures() const {
        if (Fsr4::FeatureGateOverridden()) {
            return true;
        }
        const auto& core = instance.GetFeatures();
        const auto& vk12 = instance.GetVk12Features();
        // Support for the derivative extension is tested before its feature struct is read. Both
        // upscaling paths depend on this list.
        return vk12.shaderFloat16 && vk12.shaderInt8 && core.shaderInt16 &&
               core.shaderStorageImageExtendedFormats &&
               instance.GetVk13Features().shaderIntegerDotProduct &&
               instance.IsComputeShaderDerivativesSupported() &&
               instance.GetComputeShaderDerivativesFeatures().computeDerivativeGroupLinear;
    }

    void Retire() {
        Semaphore* semaphore = scheduler.GetMasterSemaphore();
        while (!in_flight.empty()) {
            const InFlight oldest = in_flight.front();
            // Does not block. Ticks do not decrease along the queue, so the first one not reached
            // ends the search.
            if (!semaphore->Reached(oldest.tick)) {
                return;
            }
            ffxFsr4VkRetireFrame(&backend, oldest.frame);
            in_flight.pop_front();
        }
    }

    void Destroy(bool submitted_only) {
        // Either flag alone is enough to go on: a failed provider creation leaves a back end
        // without a provider, and that half must be released too.
        if (!backend_ready && !provider_ready) {
            return;
        }
        if (submitted_only) {
            // Record comes through here with a command buffer it is about to record into, so that
            // buffer has to stay open.
            scheduler.WaitSubmitted();
        } else {
            scheduler.Finish();
        }
        // The provider was created on top of the back end and therefore goes first.
        if (provider_ready) {
            ffxFsr4V07DestroyContext(&provider, nullptr);
            provider_ready = false;
        }
        if (backend_ready) {
            ffxFsr4VkDestroyContext(scratch.data());
            backend_ready = false;
        }
        backend = {};
        in_flight.clear();
        preset = -1;
    }

    // Reads and checks the files, then creates the back end, then the provider. Each failure here
    // is fatal. If the provider fails, backend_ready remains set and the caller must run Destroy
    // to release the back end.
    bool CreateBackend(s32 wanted, u32 width, u32 height) {
        // Caps the upper end alone. A negative value would turn into a huge index, so callers
        // clamp first, as Record does with 0 to 4.
        const u32 p = static_cast<u32>(std::min(wanted, 4));
        FfxFsr4V07AssetSet set{};
        if (!ffxFsr4V07BuildAssetSet(p, width, height, &set)) {
            Fail("output size is not supported by the v07 model", true);
            return false;
        }
        const std::string folder = EnvOr("VELMORA_FSR4_DIR", "fsr4_shaders") + "/";
        const bool use_opt = Common::Switches::Flag("VELMORA_FSR4_OPT", true);
        // pre, pass1-12, post, rcas, spd auto exposure, initializers, pre-weights
        static constexpr u32 kOrder[18] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17,
                                           14, 15};
        // Indexed by position in kOrder, not by asset number: files[14] comes from set.files[16],
        // while files[16] and files[17] hold set.files[14] and set.files[15], the initializers and
        // the weights.
        std::array<std::vector<u8>, 18> files;
        u32 from_opt = 0;
        for (u32 i = 0; i < 18; ++i) {
            const std::string name = set.files[kOrder[i]];
            // The choice is made per file: one that cannot be read from opt/ falls back to the
            // main folder, so a model may mix both.
            if (use_opt && ReadFile(folder + "opt/" + name, files[i])) {
                ++from_opt;
                continue;
            }
            if (!ReadFile(folder + name, files[i])) {
                Fail("missing " + folder + name + " (set VELMORA_FSR4_DIR to the folder of the FSR 4 model)", true);
                return false;
            }
        }
        const std::vector<u8>& initializer = files[16];
        const std::vector<u8>& weights = files[17];
        if (initializer.size() != kInitializerBytes || weights.size() != kWeightsBytes) {
            Fail("model weights have an unexpected size", true);
            return false;
        }
        if (from_opt > 0) {
            std::printf("Upscaler: FSR 4, %u passes from %sopt/\n", from_opt, folder.c_str());
        }
        // Static, so the c_str() pointers placed in desc outlive this call. Index 1 gives
        // "fsr4_model_v07_i8_pass1"; indices 0 and 13 give "main".
        static const std::array<std::string, kFsr4Passes> entries = [] {
            std::array<std::string, kFsr4Passes> names;
            for (u32 i = 0; i < kFsr4Passes; ++i) {
                names[i] = i >= 1 && i <= 12 ? "fsr4_model_v07_i8_pass" + std::to_string(i)
                                             : "main";
            }
            return names;
        }();
        // The model's passes come from outside: each must be valid SPIR-V before the back end
        // reflects it or makes a module of it.
        std::array<std::vector<u32>, kFsr4Passes> modules;
        FfxFsr4VkCreateDescription desc{};
        desc.device = instance.GetDevice();
        desc.physical_device = instance.GetPhysicalDevice();
        for (u32 i = 0; i < kFsr4Passes; ++i) {
            const std::vector<u8>& bytes = files[i];
            // SPIR-V is a stream of 32-bit words, so a size that is no multiple of 4 cannot be a
            // module. Copying into u32 vectors also gives the words their proper alignment.
            if (bytes.size() % 4 != 0) {
                Fail("invalid SPIR-V asset", true);
                return false;
            }
            modules[i].resize(bytes.size() / 4);
            std::memcpy(modules[i].data(), bytes.data(), bytes.size());
            // An empty result means that no error was found.
            if (!Shader::Backend::SPIRV::ValidateModule(modules[i]).empty()) {
                Fail("invalid SPIR-V asset", true);
                return false;
            }
            // desc stores pointers, with the size in bytes. modules and files live until this
            // function returns, which covers the creation call below.
            desc.shaders[i] = {modules[i].data(), bytes.size(), entries[i].c_str()};
        }
        desc.initializer = initializer.data();
        desc.initializer_size = initializer.size();
        desc.pre_pass_weights = weights.data();
        desc.pre_pass_weights_size = weights.size();
        scratch.assign(ffxFsr4VkGetScratchMemorySize(), 0);
        desc.scratch = scratch.data();
        desc.scratch_size = scratch.size();
        const VkResult created = ffxFsr4VkCreateContext(&desc, &backend);
        if (created != VK_SUCCESS) {
            Fail("Vulkan backend creation failed (" + std::to_string(static_cast<s32>(created)) +
                     ")",
                 true);
            // backend_ready is still false here, so Destroy will not touch the context that
            // failed.
            backend = {};
            return false;
        }
        backend_ready = true;

        FfxFsr4UpscaleCreateDescription create{};
        create.header.type = kFsr4CreateUpscaleType;
        create.flags = 33;
        // The render limit equals the output limit, so the render size can change from frame to
        // frame, up to the output size, without a rebuild.
        create.max_render_size[0] = create.max_upscale_size[0] = Align8(width);
        create.max_render_size[1] = create.max_upscale_size[1] = Align8(height);
        // The call takes no context, so the interface is passed through state outside this object.
        // It is set just for the creation and cleared before the result is looked at, so a failure
        // does not leave it behind.
        ffxFsr4V07SetBackendInterface(&backend);
        const s32 result = ffxFsr4V07CreateContext(&provider, &create.header, nullptr);
        ffxFsr4V07SetBackendInterface(nullptr);
        if (result != 0) {
            Fail("provider context creation failed (" +
                     std::to_string(static_cast<u32>(result)) + ")",
                 true);
            return false;
        }
        provider_ready = true;
        // Stored last, so that these values describe a provider that really exists.
        preset = wanted;
        output_width = width;
        output_height = height;
        std::printf("Upscaler: FSR 4 v07 INT8 %s model, %s tier, output %ux%u\n",
                    ffxFsr4ModelPresetName(p), set.tier, width, height);
        return true;
    }

    bool Record(const Frame& frame) {
        if (VelmoraSettings::Get()->upscaler.load() == kUpscalerFsr411) {
            return Record411(frame);
        }
        // After a fatal failure the v07 path gives up at once, without reading the files or
        // querying the device again.
        if (fatal) {
            return false;
        }
        if (!ModelFeatures()) {
            Fail("the GPU lacks INT8 dot product / compute derivative support", true);
            return false;
        }
        const s32 wanted = std::clamp(frame.quality, 0, 4);
        // A change of render size is not among the reasons to rebuild; a change of quality or
        // output size is. Destroy runs before CreateBackend because scratch and backend are
        // reused, and again after a failure to release what was half built.
        if (!provider_ready || wanted != preset || frame.output.width != output_width ||
            frame.output.height != output_height) {
            Destroy(true);
            if (!CreateBackend(wanted, frame.output.width, frame.output.height)) {
                Destroy(true);
                return false;
            }
        }
        // Frees the slots of finished frames first, so that beginning a frame seldom has to wait.
        Retire();
        const u64 index = next_frame++;
        // Each pass either begins the frame, fails, or waits for the oldest queued frame and
        // retires what is done. With in_flight empty there is nothing left to wait for, and the
        // error is reported.
        for (;;) {
            const VkResult begun = ffxFsr4VkBeginFrame(&backend, index);
            if (begun == VK_SUCCESS) {
                break;
            }
            // A slot still open is that of a frame whose dispatch failed before its jobs were
            // recorded; it closes when that frame retires, like a busy one.
            if ((begun == VK_NOT_READY || begun == VK_ERROR_VALIDATION_FAILED_EXT) &&
                !in_flight.empty()) {
                scheduler.Wait(in_flight.front().tick);
                Retire();
                continue;
            }
            Fail("no free provider frame (" + std::to_string(static_cast<s32>(begun)) + ")",
                 false);
            return false;
        }
        const std::pair<const char*, const Image*> images[4] = {
            {"color", &frame.color},
            {"depth", &frame.depth},
            {"motion", &frame.motion},
            {"output", &frame.output}};
        for (const auto& [name, image] : images) {
            FfxFsr4VkExternalImageState state{};
            state.size = sizeof(state);
            state.image = image->image;
            state.view = image->view;
            // Current and final state are the same, so the caller must supply all four images in
            // the general layout and gets them back in it.
            state.current_layout = state.final_layout = VK_IMAGE_LAYOUT_GENERAL;
            state.current_stage = state.final_stage = kComputeShaderStage;
            // Compares addresses: the output is the one image that gets write access as well.
            state.current_access = state.final_access =
                image == &frame.output ? kShaderReadWrite : kShaderRead;
            const VkResult set = ffxFsr4VkSetExternalImageState(&backend, &state);
            if (set != VK_SUCCESS) {
                Fail(std::string{"external image registration failed ("} + name + ", " +
                         std::to_string(static_cast<s32>(set)) + ")",
                     false);
                // The frame has already begun in the back end. Without this entry Retire would not
                // learn of it and its slot would stay open.
                in_flight.push_back({index, scheduler.CurrentTick()});
                return false;
            }
        }
        FfxFsr4UpscaleDispatchDescription d{};
        d.header.type = kFsr4DispatchUpscaleType;
        d.command_buffer = frame.command_buffer;
        d.color = Resource(frame.color, 4, kFsr4StateComputeRead);
        d.depth = Resource(frame.depth, 28, kFsr4StateComputeRead);
        d.motion_vectors = Resource(frame.motion, 18, kFsr4StateComputeRead);
        d.output = Resource(frame.output, 4, kFsr4StateUnorderedAccess);
        d.jitter[0] = frame.jitter[0];
        d.jitter[1] = frame.jitter[1];
        // The motion vectors go in unscaled.
        d.motion_vector_scale[0] = d.motion_vector_scale[1] = 1.0f;
        d.render_size[0] = frame.render_width;
        d.render_size[1] = frame.render_height;
        d.upscale_size[0] = frame.output.width;
        d.upscale_size[1] = frame.output.height;
        // Sharpening needs both the switch and a strength above zero.
        d.enable_sharpening = frame.sharpness > 0.0f && frame.sharpen;
        d.auto_exposure = frame.auto_exposure;
        d.sharpness = frame.sharpness;
        d.frame_time_delta = frame.frame_time_ms;
        d.pre_exposure = 1.0f;
        d.reset = frame.reset;
        d.camera_near = frame.camera_near;
        d.camera_far = frame.camera_far;
        d.camera_fov_vertical = frame.vertical_fov;
        d.view_space_to_meters = 1.0f;
        const s32 dispatched = ffxFsr4V07Dispatch(&provider, &d.header);
        // Queued before the result is checked, because a failed dispatch also holds a slot that
        // must be retired later.
        in_flight.push_back({index, scheduler.CurrentTick()});
        if (dispatched != 0) {
            Fail("dispatch failed (" + std::to_string(static_cast<u32>(dispatched)) + ")", false);
            return false;
        }
        // Makes Problem() return null again after an earlier failure that was not fatal.
        problem.clear();
        return true;
    }

    // Objects of the replay may be in use by the frames of replay_ticks.
    void BeforeReplayRelease() {
        if (replay_ticks.empty()) {
            return;
        }
        // Ticks are queued in order, so waiting for the newest covers the older ones too.
        const u64 newest = replay_ticks.back();
        // A frame in the command buffer still being recorded is the caller's.
        if (newest < scheduler.CurrentTick()) {
            scheduler.Wait(newest);
            replay_ticks.clear();
        }
    }

    bool Record411(const Frame& frame) {
        // Needs the v07 feature list plus the mixed dot product; overriding the feature gate skips
        // both tests.
        if (!ModelFeatures() ||
            (!Fsr4::FeatureGateOverridden() && !instance.IsShaderMixedFloatDotProductSupported())) {
            Fail("FSR 4.1.1 needs INT8 dot products and VK_VALVE_shader_mixed_float_dot_product",
                 true);
            return false;
        }
        if (!replay) {
            // Built once and then kept, even if the setting moves to the other path. The callback
            // captures this, which holds because Impl sits behind a unique_ptr and does not move.
            replay = std::make_unique<Fsr411::Upscaler>(
                instance.GetPhysicalDevice(), instance.GetDevice(), instance.GetAllocator(),
                EnvOr("VELMORA_FSR411_DIR", "fsr4_411"), [this] { BeforeReplayRelease(); });
        }
        // Limits how far recording runs ahead of the GPU: with 8 ticks queued it waits for the
        // oldest, leaving 7 before the new one is added.
        while (replay_ticks.size() >= 8) {
            scheduler.Wait(replay_ticks.front());
            replay_ticks.pop_front();
        }
        Fsr411::Frame f{};
        f.command_buffer = frame.command_buffer;
        f.color = frame.color;
        f.depth = frame.depth;
        f.motion = frame.motion;
        f.output = frame.output;
        f.render_width = frame.render_width;
        f.render_height = frame.render_height;
        // Quality 3 gives false, 4 and above give true; lower qualities are not told apart here.
        f.ultra_performance = frame.quality >= 4;
        f.jitter[0] = frame.jitter[0];
        f.jitter[1] = frame.jitter[1];
        f.motion_vector_scale[0] = f.motion_vector_scale[1] = 1.0f;
        f.pre_exposure = 1.0f;
        f.sharpness = frame.sharpness;
        f.sharpen = frame.sharpness > 0.0f && frame.sharpen;
        f.reset = frame.reset;
        f.auto_exposure = frame.auto_exposure;
        if (!replay->Record(f)) {
            const std::string& error = replay->Error();
            // rfind with position 0 tests for a prefix: an error that begins with "missing" is
            // fatal, while one with that word further on is not.
            Fail("FSR 4.1.1: " + error, error.rfind("missing", 0) == 0);
            return false;
        }
        // Reached on success alone, so a failed recording leaves no tick to wait for.
        replay_ticks.push_back(scheduler.CurrentTick());
        const std::string description = replay->Describe();
        // Runs on each recorded frame, so the line is printed just when the description changes.
        if (description != replay_description) {
            replay_description = description;
            std::printf("Upscaler: FSR 4.1.1 replay, %s\n", description.c_str());
        }
        problem.clear();
        return true;
    }
};

// Creates no GPU objects; those wait for the first Record.
Fsr4Upscaler::Fsr4Upscaler(const Instance& instance, Scheduler& scheduler)
    : impl{std::make_unique<Impl>(instance, scheduler)} {}

Fsr4Upscaler::~Fsr4Upscaler() = default;

bool Fsr4Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

const char* Fsr4Upscaler::Problem() const {
    // Null means there is no current problem. The pointer refers to text owned by impl, so a later
    // Record may invalidate it; copy the text to keep it.
    return impl->problem.empty() ? nullptr : impl->problem.c_str();
}

bool Fsr4Upscaler::Fatal() const {
    return impl->fatal;
}

} // namespace Vulkan
