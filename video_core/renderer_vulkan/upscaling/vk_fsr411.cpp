/*
 * Replays the FSR 4.1.1 upscaling passes, loaded as SPIR-V files, as a chain of compute dispatches
 * recorded into the caller's command buffer. Recording checks the sizes, rebuilds all objects when
 * the variant or output size changes, fills the fresh images and buffers once, then binds each
 * pass by the resource names reflected from its module. History and exposure stay in images from
 * one frame to the next, so frames have to execute in the order they were recorded. Constants and
 * timestamps rotate through a ring of slots, and a failure is kept as one text.
 */
#include "video_core/renderer_vulkan/upscaling/vk_fsr411.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "gpu/fsr/fsr4_vk_image.h"
#include "shader_recompiler/backend/spirv/module_validation.h"
#include "video_core/renderer_vulkan/device/vk_memory.h"

#include "common/switches.h"

namespace Fsr411 {

namespace {

// Each recorded frame takes the next slot of this ring for its constants and timestamps, so the
// same memory is written again eight frames later.
constexpr u32 kSlots = 8;
// One timestamp ahead of the first pass plus one after each of the 29 passes. A longer pass list
// needs a larger value, or one slot would run into the next.
constexpr u32 kQueriesPerSlot = 30;
constexpr u64 kInitializerBytes = 131'072;
constexpr u64 kTensorSizesBytes = 512;
constexpr u32 kSpirvMagic = 0x07230203;

// The order here is the dispatch order. Each name is also the file name LoadPass opens and the key
// by which PassGroups and Record pick their special cases, so renaming an entry changes all three.
constexpr std::array<const char*, kPassCount> kPasses = {
    "spd",         "prepass",     "pass0_post",  "pass1",       "pass1_post",  "pass2",
    "pass2_post",  "pass3",       "pass3_post",  "pass4",       "pass4_post",  "pass5",
    "pass5_post",  "pass6",       "pass6_post",  "pass7",       "pass7_post",  "pass8",
    "pass8_post",  "pass9",       "pass9_post",  "pass10",      "pass10_post", "pass11",
    "pass11_post", "pass12",      "pass12_post", "postpass",    "rcas"};
// Right shift from the padded output size to the grid of a plain numbered pass, indexed by the
// pass number. Pass 7 has shift 3, so a width of 1920 becomes 240.
constexpr u32 kRunLevel[13] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 1};
// The same for the "_post" passes. It differs from the table above at 9 and 11, where the post
// pass works on a grid twice as fine as the pass before it.
constexpr u32 kPostLevel[13] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1};
// Shift for each entry of the tensor size table that Create writes.
constexpr u32 kShift[17] = {1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0};

// Adding the remainder test after the division avoids the wrap that value + divisor - 1 could
// cause. 1080 over 16 is 67 with 8 left over, so the result is 68.
u32 CeilDiv(u32 value, u32 divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

u32 FloatBits(float value) {
    u32 bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

bool OutOfMemory(vk::Result result) {
    return result == vk::Result::eErrorOutOfDeviceMemory ||
           result == vk::Result::eErrorOutOfHostMemory;
}

} // Anonymous namespace

// Converts by moving the exponent and mantissa bits directly. NaN becomes a quiet NaN, magnitudes
// from 65536 up become infinity, and anything below the smallest normal half (2^-14) becomes a
// signed zero instead of a subnormal.
u16 FloatToHalfNearestEven(float value) {
    const u32 bits = FloatBits(value);
    const u16 sign = static_cast<u16>((bits >> 16) & 0x8000);
    const float magnitude = std::fabs(value);
    if (std::isnan(value)) {
        return sign | 0x7E00;
    }
    if (magnitude >= 65536.0f) {
        return sign | 0x7C00;
    }
    if (magnitude < 0x1p-14f) {
        return sign;
    }
    const u32 mantissa = bits & 0x7FFFFF;
    // The exponent changes bias from 127 to 15 and the mantissa loses its low 13 bits. For 0.25
    // the exponent field goes from 125 to 13, which gives 0x3400.
    u32 half = ((((bits >> 23) & 0xFF) - 127 + 15) << 10) | (mantissa >> 13);
    const u32 rest = mantissa & 0x1FFF;
    // Above the halfway point the value rounds up, and exactly on it only an odd result does.
    // 65520 yields 0x7BFF with a remainder of 0x1000, so it moves up to 0x7C00, which is infinity.
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) {
        ++half; // a carry into the exponent is still the right value, up to infinity
    }
    return static_cast<u16>(sign | half);
}

const char* PassName(u32 pass) {
    return pass < kPassCount ? kPasses[pass] : "?";
}

// Gives the workgroup counts for one pass, with W and H as the output size and w and h as the
// render size. Only the exposure pass "spd" is sized by the render size, and only the "_post"
// passes use local_x.
Groups PassGroups(u32 pass, u32 W, u32 H, u32 w, u32 h, u32 local_x) {
    // Padding to a multiple of 8 makes every later shift, at most 3, divide without a remainder; a
    // height of 1081 becomes 1088.
    const u32 w8 = (W + 7) & ~7u, h8 = (H + 7) & ~7u;
    // Has to be the same test that picks the shader variant in Record, because the padding below
    // is measured against the full width of that tier.
    const u32 tw = W <= 1920 && H <= 1080 ? 1920 : 3840;
    const std::string name = PassName(pass);
    if (name == "spd") {
        return {CeilDiv(w, 64), CeilDiv(h, 64)};
    }
    if (name == "prepass" || name == "rcas") {
        return {CeilDiv(w8, 16), CeilDiv(h8, 16)};
    }
    if (name == "postpass") {
        return {CeilDiv(w8, 32), CeilDiv(h8, 32)};
    }
    // The names left here are "passN" and "passN_post", so the number starts at the fifth
    // character and atoi stops at the underscore. The modulo keeps the index inside the 13-entry
    // tables.
    const u32 number = static_cast<u32>(std::atoi(name.c_str() + 4)) % 13;
    if (name.find("_post") == std::string::npos) {
        const u32 level = kRunLevel[number];
        // One group spans 64 columns of a single row. Pass 4 at 1920x1080 has level 2, a 480x270
        // grid, and so dispatches 8 by 270 groups.
        return {CeilDiv(w8 >> level, 64), h8 >> level};
    }
    const u32 level = number == 0 ? 1 : kPostLevel[number];
    const u64 wl = w8 >> level, hl = h8 >> level;
    // The spare columns between this grid and the tier's full width, plus one, capped at 5. The
    // subtraction cannot go below zero because the padded width never exceeds the tier width for
    // the sizes Record accepts.
    const u64 pad = std::min<u64>((tw >> level) - wl + 1, 5);
    // A linear count of items rather than a 2D grid. For pass 1 post at 1920x1080 the grid is
    // 960x540 and pad is 1, so n is 540 * 2 + 2 * 961 + 1 = 3003, and a local size of 64 gives 47
    // groups.
    const u64 n = hl * (pad + 1) + 2 * (wl + pad) + 1;
    return {static_cast<u32>(n / std::max<u32>(local_x, 1) + 1), 1};
}

// Builds the three constant blocks as raw 32-bit words, so the position of every value is part of
// the shader interface. Both sizes must be nonzero because they are divisors here, which Record
// checks first.
ConstantBlocks MakeConstantBlocks(const Frame& f, float previous_pre_exposure) {
    ConstantBlocks blocks{};
    // A pre-exposure of zero or less counts as 1. Record repeats this substitution when it stores
    // the value for the next frame, so the current and previous values stay comparable.
    const float p = f.pre_exposure > 0.0f ? f.pre_exposure : 1.0f;
    const float W = static_cast<float>(f.output.width), H = static_cast<float>(f.output.height);
    const float w = static_cast<float>(f.render_width), h = static_cast<float>(f.render_height);
    // Motion vector scales are divided by the render size, which turns a scale in render pixels
    // into a fraction of the image. The upscale ratios follow the inverse output size: 1280 to
    // 1920 gives W / w = 1.5.
    const float floats[14] = {1.0f / W, 1.0f / H, W / w, H / h, w / W, h / H,
                              f.jitter[0], f.jitter[1], f.motion_vector_scale[0] / w,
                              f.motion_vector_scale[1] / h, W, H, W, H};
    for (int i = 0; i < 14; ++i) {
        blocks.mlsr[i] = FloatBits(floats[i]);
    }
    // Words 14 and 15 are skipped and keep the zero from the initialization.
    blocks.mlsr[16] = f.output.width;
    blocks.mlsr[17] = f.output.height;
    blocks.mlsr[18] = f.reset ? 1 : 0;
    blocks.mlsr[19] = f.render_width;
    blocks.mlsr[20] = f.render_height;
    blocks.mlsr[21] = FloatBits(p);
    blocks.mlsr[22] = FloatBits(previous_pre_exposure);
    blocks.mlsr[23] = f.sharpen ? 1 : 0;
    blocks.mlsr[24] = FloatBits(f.sharpness);

    const u32 m = std::max(f.render_width, f.render_height);
    u32 mips = 0;
    for (u32 v = m; v >= 2 && mips < 12; v >>= 1) {
        ++mips; // floor(log2(m)), at most 12
    }
    // The second word is the total number of groups and must match the "spd" dispatch from
    // PassGroups; 1280x720 gives 20 * 12 = 240 groups and 10 mips.
    const u32 spd[8] = {mips, CeilDiv(f.render_width, 64) * CeilDiv(f.render_height, 64), 0, 0,
                        FloatBits(1.0f / w), FloatBits(1.0f / h), FloatBits(p), 0};
    std::memcpy(blocks.spd, spd, sizeof(spd));

    // Sharpness 0 to 1 maps to 2^-2 up to 2^0, so 0.5 gives 0.5. Values above 1 are clamped, and a
    // negative value falls back to 0.25, the same as zero sharpness.
    const float a =
        f.sharpness >= 0.0f ? std::exp2(-(2.0f - 2.0f * std::min(1.0f, f.sharpness))) : 0.25f;
    // The block carries the same factor as a float and as two equal halves packed in one word;
    // 0.25 becomes 0x34003400.
    const u32 half = FloatToHalfNearestEven(a);
    const u32 rcas[8] = {FloatBits(a), half | (half << 16), 0, 0, FloatBits(p), 0, 0, 0};
    std::memcpy(blocks.rcas, rcas, sizeof(rcas));
    return blocks;
}

// Holds all Vulkan objects and the state kept between frames. The set is built as a whole by
// Create and released as a whole by Destroy; a change of variant or output size goes through both.
struct Upscaler::Impl {
    struct Binding {
        u32 binding;
        VkDescriptorType type;
        // The reflected resource name, which Record looks up in ResourceView and then in
        // ResourceBuffer to find what to bind.
        std::string name;
    };
    struct Pass {
        std::string entry = "main";
        u32 local_size[3] = {1, 1, 1};
        std::vector<Binding> bindings;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };
    struct Img {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        Vulkan::Allocation allocation;
    };
    struct Buf {
        VkBuffer buffer = VK_NULL_HANDLE;
        Vulkan::Allocation allocation;
        void* mapped = nullptr;
    };

    VkDevice device;
    Vulkan::MemoryAllocator* allocator = nullptr;
    std::string dir;
    std::string error;
    // Distance between two constant blocks in the uniform buffer. It is at least 256, which holds
    // the largest bound block of 104 bytes, and grows if the device asks for a larger offset
    // alignment.
    u64 uniform_alignment = 256;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor = nullptr;
    // Folder name of the loaded shader set, such as "t1080_m0". Record compares it with the wanted
    // one to decide on a rebuild.
    std::string variant;
    u32 output_width = 0;
    u32 output_height = 0;
    bool created = false;
    // False from Create until the first fill of the images and buffers has been recorded.
    bool uploaded = false;
    std::array<Pass, kPassCount> passes;
    VkSampler sampler = VK_NULL_HANDLE;
    // By index: 0 recurrent state, 1 history color, 2 reprojected color, 3 the unsharpened result,
    // 4 computed exposure, 5 a constant exposure of one, 6 the counter of the exposure pass, 7 its
    // mip 5.
    std::array<Img, 8> images;
    // By index: 0 scratch, 1 initializer on the device, 2 its staging copy, 3 the per-slot
    // constants, 4 the tensor sizes.
    std::array<Buf, 5> buffers;
    std::vector<u8> initializer;
    u64 frame_counter = 0;
    float previous_pre_exposure = 0.0f;
    // Null unless profiling was asked for and the pool could be made; every timestamp step depends
    // on it.
    VkQueryPool query_pool = VK_NULL_HANDLE;
    float timestamp_period = 1.0f;
    // Number of passes timed in each slot, with zero meaning there is nothing to read back.
    u32 slot_timestamps[kSlots] = {};
    // Which pass each timed interval belongs to. It is needed because skipped passes leave no
    // timestamp, so the interval number is not the pass number.
    u8 slot_passes[kSlots][kPassCount] = {};
    double pass_milliseconds[kPassCount] = {};
    u64 profiled_frames = 0;
    // Runs before objects are destroyed. Nothing in Destroy waits for the GPU, so any wait for
    // recorded work has to happen in this callback.
    std::function<void()> before_release;

    bool Fail(std::string text) {
        error = std::move(text);
        return false;
    }

    // Also finds the leftovers of a Create that stopped halfway, when created is still false.
    // Destroy uses it to leave out the callback when there is nothing to release, as on the very
    // first Create.
    bool HasObjects() const {
        if (created || sampler) {
            return true;
        }
        for (const Pass& pass : passes) {
            if (pass.pipeline || pass.layout || pass.set_layout) {
                return true;
            }
        }
        for (const Img& img : images) {
            if (img.image || img.allocation) {
                return true;
            }
        }
        for (const Buf& buf : buffers) {
            if (buf.buffer || buf.allocation) {
                return true;
            }
        }
        return false;
    }

    // Works on a partly built set as well, since each handle starts out null and Vulkan's destroy
    // calls ignore null handles. The query pool and the frame counter survive, so the slot ring
    // carries on across a rebuild.
    void Destroy() {
        if (HasObjects() && before_release) {
            before_release();
        }
        for (Pass& pass : passes) {
            vkDestroyPipeline(device, pass.pipeline, nullptr);
            vkDestroyPipelineLayout(device, pass.layout, nullptr);
            vkDestroyDescriptorSetLayout(device, pass.set_layout, nullptr);
            pass = Pass{};
        }
        vkDestroySampler(device, sampler, nullptr);
        sampler = VK_NULL_HANDLE;
        // Drops timings that were not read back yet, so they do not get added to the profile of
        // the rebuilt pipelines.
        std::fill(std::begin(slot_timestamps), std::end(slot_timestamps), 0u);
        for (Img& img : images) {
            vkDestroyImageView(device, img.view, nullptr);
            allocator->DestroyImage(img.image, img.allocation);
            img = Img{};
        }
        for (Buf& buf : buffers) {
            allocator->DestroyBuffer(buf.buffer, buf.allocation);
            buf = Buf{};
        }
        created = false;
        uploaded = false;
        variant.clear();
    }

    bool MakeImage(Img& img, VkFormat format, u32 width, u32 height) {
        vk::ImageCreateInfo info{};
        info = Fsr4::Vk::PassImageInfo(format, width, height);
        vk::Image image{};
        const vk::Result result = allocator->CreateImage(info, {}, &image, &img.allocation);
        if (result != vk::Result::eSuccess) {
            return Fail(OutOfMemory(result) ? "out of memory" : "image creation failed");
        }
        // Stored before the view is made, so that Destroy still finds the image if the view fails.
        img.image = image;
        const VkImageViewCreateInfo view = Fsr4::Vk::PassImageViewInfo(img.image, format);
        if (vkCreateImageView(device, &view, nullptr, &img.view) != VK_SUCCESS) {
            img.view = VK_NULL_HANDLE;
            return Fail("image view creation failed");
        }
        return true;
    }

    // A host buffer is coherent and stays mapped.
    bool MakeBuffer(Buf& buf, u64 size, VkBufferUsageFlags usage, bool host) {
        const vk::BufferCreateInfo info{.size = size, .usage = vk::BufferUsageFlags{usage}};
        const Vulkan::AllocationCreateInfo where{
            .usage = host ? Vulkan::MemoryUsage::Upload : Vulkan::MemoryUsage::DeviceLocal};
        vk::Buffer buffer{};
        const vk::Result result = allocator->CreateBuffer(info, where, &buffer, &buf.allocation);
        if (result != vk::Result::eSuccess) {
            return Fail(OutOfMemory(result) ? "out of memory" : "buffer creation failed");
        }
        // Stored ahead of the mapping check for the same reason: a buffer that cannot be mapped
        // must still be released by Destroy.
        buf.buffer = buffer;
        buf.mapped = buf.allocation.mapped;
        if (host && !buf.mapped) {
            return Fail("map failed");
        }
        return true;
    }

    // Reads only what each instruction's own words hold.
    bool Reflect(const std::string& path, const std::vector<u32>& words, Pass& pass) {
        // Walks the module once to collect types, variables, names and binding numbers, then joins
        // them into the pass's binding list. Collecting first means the join does not depend on
        // the order of declarations. A SPIR-V header alone is five words, so 16 bytes or fewer
        // cannot be a module.
        if (words.size() * 4 <= 16 || words[0] != kSpirvMagic) {
            return Fail(path + ": not SPIR-V");
        }
        if (!Shader::Backend::SPIRV::ValidateModule(words).empty()) {
            return Fail(path + ": malformed SPIR-V");
        }
        struct Type {
            enum Kind : u8 { None, Sampler, Image, Struct, Pointer } kind = None;
            u32 dim = 0, sampled = 0, storage = 0, pointee = 0;
        };
        struct Variable {
            u32 id, type, storage;
        };
        std::vector<Type> types;
        std::vector<Variable> variables;
        std::vector<std::pair<u32, std::string>> names;
        std::vector<std::pair<u32, u32>> binding_of;
        const auto type_at = [&types](u32 id) -> Type& {
            if (id >= types.size()) {
                types.resize(static_cast<size_t>(id) + 1);
            }
            return types[id];
        };
        // Reads a literal string but stops at the end of the instruction, even when no terminator
        // is found there.
        const auto text = [](const u32* op, u32 first, u32 count) {
            if (first >= count) {
                return std::string{};
            }
            const char* chars = reinterpret_cast<const char*>(op + first);
            return std::string{chars, strnlen(chars, static_cast<size_t>(count - first) * 4)};
        };
        // The type table is indexed by id and grows to fit, so this limit keeps one huge id from
        // claiming a huge table. Types with larger ids are ignored.
        constexpr u32 kMaxId = 1u << 22;
        for (size_t pos = 5; pos < words.size();) {
            const u32 count = words[pos] >> 16;
            const u32 opcode = words[pos] & 0xFFFF;
            // A zero length would keep the loop in place forever, and a length past the end would
            // read outside the module.
            if (count == 0 || count > words.size() - pos) {
                return Fail(path + ": malformed SPIR-V");
            }
            const u32* op = words.data() + pos;
            switch (opcode) {
            case 5: // OpName
                if (count >= 2) {
                    names.emplace_back(op[1], text(op, 2, count));
                }
                break;
            case 15: // OpEntryPoint
                if (count >= 3) {
                    pass.entry = text(op, 3, count);
                }
                break;
            case 16: // OpExecutionMode
                // Mode 17 is LocalSize. A module without it keeps the default of one in each
                // dimension.
                if (count >= 6 && op[2] == 17) {
                    pass.local_size[0] = op[3];
                    pass.local_size[1] = op[4];
                    pass.local_size[2] = op[5];
                }
                break;
            case 25: // OpTypeImage
                if (count >= 9 && op[1] < kMaxId) {
                    Type& t = type_at(op[1]);
                    t.kind = Type::Image;
                    t.dim = op[3];
                    t.sampled = op[7];
                }
                break;
            case 26: // OpTypeSampler
                if (count >= 2 && op[1] < kMaxId) {
                    type_at(op[1]).kind = Type::Sampler;
                }
                break;
            case 30: // OpTypeStruct
                if (count >= 2 && op[1] < kMaxId) {
                    type_at(op[1]).kind = Type::Struct;
                }
                break;
            case 32: // OpTypePointer
                if (count >= 4 && op[1] < kMaxId) {
                    Type& t = type_at(op[1]);
                    t.kind = Type::Pointer;
                    t.storage = op[2];
                    t.pointee = op[3];
                }
                break;
            case 59: // OpVariable
                if (count >= 4) {
                    variables.push_back({op[2], op[1], op[3]});
                }
                break;
            case 71: // OpDecorate
                // Decoration 33 is Binding. The descriptor set number is not read, since each pass
                // gets a single set at index 0.
                if (count >= 4 && op[2] == 33) {
                    binding_of.emplace_back(op[1], op[3]);
                }
                break;
            default:
                break;
            }
            pos += count;
        }
        for (const Variable& var : variables) {
            const auto decorated = std::find_if(binding_of.begin(), binding_of.end(),
                                                [&](const auto& b) { return b.first == var.id; });
            if (decorated == binding_of.end()) {
                continue;
            }
            VkDescriptorType type;
            // Storage class 2 is Uniform and 12 is StorageBuffer, which settle the descriptor type
            // at once. Other classes need the type behind the variable's pointer.
            if (var.storage == 2) {
                type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            } else if (var.storage == 12) {
                type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            } else {
                // Ids outside the table act as an unknown type, which ends in the variable being
                // left out of the bindings.
                const Type pointer = var.type < types.size() ? types[var.type] : Type{};
                const Type base = pointer.kind == Type::Pointer && pointer.pointee < types.size()
                                      ? types[pointer.pointee]
                                      : Type{};
                if (base.kind == Type::Sampler) {
                    type = VK_DESCRIPTOR_TYPE_SAMPLER;
                } else if (base.kind == Type::Image) {
                    // A Sampled operand of 2 marks an image used without a sampler, thus a storage
                    // image; together with the Buffer dimension it becomes a texel buffer.
                    const bool storage = base.sampled == 2;
                    const bool texel = base.dim == 5; // Buffer
                    type = storage && texel ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER
                           : texel          ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                           : storage        ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                            : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                } else {
                    continue;
                }
            }
            const u32 number = decorated->second;
            // Several variables may share one binding number, but a set layout may list it only
            // once, so the first variable declared supplies the type and the name.
            if (std::any_of(pass.bindings.begin(), pass.bindings.end(),
                            [number](const Binding& b) { return b.binding == number; })) {
                continue;
            }
            std::string name;
            for (const auto& [id, text_name] : names) {
                if (id == var.id) {
                    name = text_name;
                }
            }
            // Removes a trailing "_1" so that "ScratchBuffer_1" is looked up as "ScratchBuffer".
            // Names like "r_recurrent_0" are left as they are.
            const size_t suffix = name.find("_1");
            if (suffix != std::string::npos && suffix + 2 == name.size()) {
                name.resize(suffix);
            }
            pass.bindings.push_back({number, type, std::move(name)});
        }
        return true;
    }

    // Turns one SPIR-V file into a layout and a compute pipeline. The sampler must already exist,
    // because the set layout refers to it. Whatever was made before a failure stays in the pass
    // for Destroy.
    bool LoadPass(u32 index) {
        const std::string path = dir + "/" + variant + "/" + kPasses[index] + ".spv";
        std::ifstream file{path, std::ios::binary};
        const std::vector<char> bytes{std::istreambuf_iterator<char>{file}, {}};
        // An empty file gets past this test and is turned down by Reflect as not being SPIR-V.
        if (!file.is_open() || bytes.size() % 4 != 0) {
            return Fail("missing " + path +
                        " (set VELMORA_FSR411_DIR to the folder of the FSR 4.1.1 passes)");
        }
        std::vector<u32> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        Pass& pass = passes[index];
        if (!Reflect(path, words, pass)) {
            return false;
        }
        std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
        for (const Binding& b : pass.bindings) {
            // The sampler is baked into the layout as immutable, which is why Record writes no
            // descriptor for it.
            layout_bindings.push_back({b.binding, b.type, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                       b.type == VK_DESCRIPTOR_TYPE_SAMPLER ? &sampler : nullptr});
        }
        VkDescriptorSetLayoutCreateInfo set_info{};
        set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
        set_info.bindingCount = static_cast<u32>(layout_bindings.size());
        set_info.pBindings = layout_bindings.data();
        VkShaderModule module = VK_NULL_HANDLE;
        bool made = vkCreateDescriptorSetLayout(device, &set_info, nullptr, &pass.set_layout) ==
                    VK_SUCCESS;
        if (made) {
            VkPipelineLayoutCreateInfo layout_info{};
            layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
            layout_info.setLayoutCount = 1;
            layout_info.pSetLayouts = &pass.set_layout;
            made = vkCreatePipelineLayout(device, &layout_info, nullptr, &pass.layout) ==
                   VK_SUCCESS;
        }
        if (made) {
            VkShaderModuleCreateInfo module_info{};
            module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
            module_info.codeSize = words.size() * 4;
            module_info.pCode = words.data();
            made = vkCreateShaderModule(device, &module_info, nullptr, &module) == VK_SUCCESS;
        }
        if (!made) {
            return Fail(path + ": layout or module creation failed");
        }
        VkComputePipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        info.stage.module = module;
        info.stage.pName = pass.entry.c_str();
        info.layout = pass.layout;
        const VkResult result =
            vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pass.pipeline);
        // The module is only needed while the pipeline is being created, so it goes away on
        // success and on failure alike.
        vkDestroyShaderModule(device, module, nullptr);
        if (result != VK_SUCCESS) {
            pass.pipeline = VK_NULL_HANDLE;
            return Fail(path + ": pipeline creation failed (" +
                        std::to_string(static_cast<int>(result)) + ")");
        }
        return true;
    }

    // Rebuilds everything for one variant and output size. On failure it returns with a partial
    // set, and Record then calls Destroy.
    bool Create(const std::string& new_variant, u32 width, u32 height, bool large) {
        Destroy();
        if (!push_descriptor) {
            return Fail("VK_KHR_push_descriptor is required");
        }
        variant = new_variant;
        output_width = width;
        output_height = height;
        VkSamplerCreateInfo sampler_info{};
        sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        sampler_info.magFilter = sampler_info.minFilter = VK_FILTER_LINEAR;
        sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
        sampler_info.addressModeU = sampler_info.addressModeV = sampler_info.addressModeW =
            VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        sampler_info.maxLod = 1000.0f;
        if (vkCreateSampler(device, &sampler_info, nullptr, &sampler) != VK_SUCCESS) {
            sampler = VK_NULL_HANDLE;
            return Fail("sampler creation failed");
        }
        for (u32 i = 0; i < kPassCount; ++i) {
            if (!LoadPass(i)) {
                return false;
            }
        }
        const std::string init_path = dir + "/" + variant + "/initializer.bin";
        std::ifstream file{init_path, std::ios::binary};
        initializer.assign(std::istreambuf_iterator<char>{file}, {});
        // The size must match exactly, because the staging copy below and the GPU copy in Upload
        // both move this fixed number of bytes.
        if (!file.is_open() || initializer.size() != kInitializerBytes) {
            return Fail("missing or wrong " + init_path);
        }
        const u32 w = width, h = height;
        const bool images_made =
            MakeImage(images[0], VK_FORMAT_R8G8B8A8_UNORM, w, h) &&
            MakeImage(images[1], VK_FORMAT_R16G16B16A16_SFLOAT, w, h) &&
            MakeImage(images[2], VK_FORMAT_R16G16B16A16_SFLOAT, w, h) &&
            MakeImage(images[3], VK_FORMAT_R16G16B16A16_SFLOAT, w, h) &&
            MakeImage(images[4], VK_FORMAT_R32_SFLOAT, 2, 1) &&
            MakeImage(images[5], VK_FORMAT_R32_SFLOAT, 2, 1) &&
            MakeImage(images[6], VK_FORMAT_R32_UINT, 1, 1) &&
            MakeImage(images[7], VK_FORMAT_R32_SFLOAT, CeilDiv(w, 16), CeilDiv(h, 16));
        if (!images_made) {
            return false;
        }
        const u64 scratch = large ? 83'232'256 : 20'880'256;
        // The constants buffer holds four strides per slot, of which three are used; with a stride
        // of 256 that makes 8192 bytes for eight slots.
        const bool buffers_made =
            MakeBuffer(buffers[0], scratch,
                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                       false) &&
            MakeBuffer(buffers[1], kInitializerBytes,
                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                       false) &&
            MakeBuffer(buffers[2], kInitializerBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true) &&
            MakeBuffer(buffers[3], 4 * kSlots * uniform_alignment,
                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true) &&
            MakeBuffer(buffers[4], kTensorSizesBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, true);
        if (!buffers_made) {
            return false;
        }
        std::memcpy(buffers[2].mapped, initializer.data(), kInitializerBytes);
        const u32 w8 = (w + 7) & ~7u, h8 = (h + 7) & ~7u;
        // 17 entries of four words are 272 bytes, the range ResourceBuffer binds. Only width and
        // height are set: at 1920x1080 entry 7 is 240 by 135.
        u32 tensor_sizes[17][4] = {};
        for (u32 k = 0; k < 17; ++k) {
            tensor_sizes[k][0] = w8 >> kShift[k];
            tensor_sizes[k][1] = h8 >> kShift[k];
        }
        std::memcpy(buffers[4].mapped, tensor_sizes, sizeof(tensor_sizes));
        created = true;
        uploaded = false;
        previous_pre_exposure = 0.0f;
        return true;
    }

    // Records the one-time fill after a rebuild: all images go to the GENERAL layout and are
    // cleared, the scratch buffer is zeroed, and the initializer is copied to device memory.
    void Upload(VkCommandBuffer cmd) {
        std::array<VkImageMemoryBarrier, 8> barriers{};
        for (size_t i = 0; i < images.size(); ++i) {
            VkImageMemoryBarrier& b = barriers[i];
            b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
            b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
            b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            b.image = images[i].image;
            b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        }
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                             static_cast<u32>(barriers.size()), barriers.data());
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        for (size_t i = 0; i < images.size(); ++i) {
            VkClearColorValue value{};
            // Image 5 stands in for the exposure texture when auto exposure is off, so it is
            // filled with one while the others start at zero.
            if (i == 5) {
                value.float32[0] = value.float32[1] = value.float32[2] = value.float32[3] = 1.0f;
            }
            vkCmdClearColorImage(cmd, images[i].image, VK_IMAGE_LAYOUT_GENERAL, &value, 1,
                                 &range);
        }
        vkCmdFillBuffer(cmd, buffers[0].buffer, 0, VK_WHOLE_SIZE, 0);
        const VkBufferCopy copy{0, 0, kInitializerBytes};
        vkCmdCopyBuffer(cmd, buffers[2].buffer, buffers[1].buffer, 1, &copy);
        // Makes the clears and copies visible to the first pass, which would otherwise be free to
        // start before they finish.
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr, 0,
                             nullptr);
        // Set when the commands are recorded, not when they run, so later frames count on this
        // command buffer being submitted.
        uploaded = true;
    }

    // Reads the timings that the slot's previous frame left behind. It has to run before Record
    // resets the slot's queries and overwrites the pass list.
    void CollectProfile(u32 slot) {
        const u32 n = slot_timestamps[slot];
        if (!query_pool || n == 0) {
            return;
        }
        slot_timestamps[slot] = 0;
        u64 stamps[kQueriesPerSlot + 1] = {};
        // There is no wait flag, so results that are not ready make the call fail, and that frame
        // is simply left out of the profile.
        if (vkGetQueryPoolResults(device, query_pool, slot * kQueriesPerSlot, n + 1,
                                  sizeof(stamps), stamps, sizeof(u64),
                                  VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
            return;
        }
        // A pass's time is the gap between two neighboring timestamps. The period is in
        // nanoseconds per tick, so a million ticks at a period of 1 add one millisecond.
        for (u32 k = 0; k < n; ++k) {
            pass_milliseconds[slot_passes[slot][k]] +=
                static_cast<double>(stamps[k + 1] - stamps[k]) * timestamp_period * 1e-6;
        }
        if (++profiled_frames % 300 != 0) {
            return;
        }
        double total = 0.0;
        for (double ms : pass_milliseconds) {
            total += ms;
        }
        std::printf("FSR 4.1.1 profile: %.3f ms/frame\n", total / 300.0);
        for (u32 i = 0; i < kPassCount; ++i) {
            if (pass_milliseconds[i] > 0.0) {
                std::printf("  %6.3f ms/frame  %s\n", pass_milliseconds[i] / 300.0, kPasses[i]);
            }
            pass_milliseconds[i] = 0.0;
        }
        std::fflush(stdout);
    }

    // Maps a shader resource name to an image view, with null for names that are not images. The
    // "r_" and "rw_" forms of recurrent state, history and reprojected color lead to the same
    // image, so what one pass writes is what later passes and frames read.
    VkImageView ResourceView(const std::string& name, const Frame& f) const {
        if (name == "r_input_color") return f.color.view;
        if (name == "r_depth") return f.depth.view;
        if (name == "r_velocity") return f.motion.view;
        if (name == "r_recurrent_0" || name == "rw_recurrent_0") return images[0].view;
        if (name == "r_history_color" || name == "rw_history_color") return images[1].view;
        if (name == "r_reprojected_color" || name == "rw_reprojected_color") return images[2].view;
        if (name == "r_auto_exposure_texture") return images[f.auto_exposure ? 4 : 5].view;
        if (name == "rw_auto_exposure_texture") return images[4].view;
        if (name == "rw_spd_global_atomic") return images[6].view;
        if (name == "rw_autoexp_mip_5") return images[7].view;
        // With sharpening on, the model's result goes to image 3, and the "rcas" pass reads it and
        // writes the caller's output. Otherwise it goes straight to the output.
        if (name == "rw_mlsr_output_color") return f.sharpen ? images[3].view : f.output.view;
        if (name == "r_rcas_input") return images[3].view;
        if (name == "rw_rcas_output") return f.output.view;
        return VK_NULL_HANDLE;
    }

    // Handles the names that ResourceView does not know. The offsets must match where
    // FillConstants puts the blocks: one stride apart, starting at the slot's own offset.
    bool ResourceBuffer(const std::string& name, u64 slot_start, VkDescriptorBufferInfo& info) const {
        if (name == "ScratchBuffer") {
            info = {buffers[0].buffer, 0, VK_WHOLE_SIZE};
        } else if (name == "InitializerBuffer") {
            info = {buffers[1].buffer, 0, VK_WHOLE_SIZE};
        } else if (name == "MLSR_Optimized_Constants") {
            info = {buffers[3].buffer, slot_start, 104};
        } else if (name == "AutoExposureSPDConstants") {
            info = {buffers[3].buffer, slot_start + uniform_alignment, 32};
        } else if (name == "cbRCAS") {
            info = {buffers[3].buffer, slot_start + 2 * uniform_alignment, 32};
        } else if (name == "CsTensorSizes") {
            info = {buffers[4].buffer, 0, 272};
        } else {
            return false;
        }
        return true;
    }

    void FillConstants(const Frame& f, u64 slot_start) {
        auto* base = static_cast<u8*>(buffers[3].mapped) + slot_start;
        const ConstantBlocks blocks = MakeConstantBlocks(f, previous_pre_exposure);
        std::memcpy(base, blocks.mlsr, sizeof(blocks.mlsr));
        std::memcpy(base + uniform_alignment, blocks.spd, sizeof(blocks.spd));
        std::memcpy(base + 2 * uniform_alignment, blocks.rcas, sizeof(blocks.rcas));
    }

    // Records one frame. A failure during the pass loop leaves the commands of the earlier passes
    // in the command buffer, so false does not mean that nothing was recorded.
    bool Record(const Frame& f) {
        error.clear();
        const u32 W = f.output.width, H = f.output.height;
        const u32 w = f.render_width, h = f.render_height;
        // The render size may equal the output but not exceed it, and the output is limited to
        // 3840x2160. Zero sizes are refused here since the constants divide by them.
        if (W == 0 || H == 0 || w == 0 || h == 0 || w > W || h > H || W > 3840 || H > 2160) {
            return Fail("unsupported size " + std::to_string(w) + "x" + std::to_string(h) +
                        " -> " + std::to_string(W) + "x" + std::to_string(H));
        }
        // Both dimensions must fit, so 1920x1200 already takes the larger tier.
        const bool small = W <= 1920 && H <= 1080;
        const std::string tier = small ? "t1080" : "t2160";
        const std::string wanted = tier + (f.ultra_performance ? "_m1" : "_m0");
        // A changed render size alone does not rebuild anything. A rebuild starts with cleared
        // history, because the images are new.
        if (!created || wanted != variant || W != output_width || H != output_height) {
            if (!Create(wanted, W, H, !small)) {
                const std::string text = error;
                // Frees the partial set at once. With created false, the next call tries the whole
                // build again.
                Destroy();
                error = text;
                return false;
            }
        }
        VkCommandBuffer cmd = f.command_buffer;
        if (!uploaded) {
            Upload(cmd);
        }
        // The slot's constants are overwritten below without a wait, so the frame recorded eight
        // calls earlier must have finished on the GPU by now.
        const u32 slot = static_cast<u32>(frame_counter % kSlots);
        ++frame_counter;
        CollectProfile(slot);
        if (query_pool) {
            vkCmdResetQueryPool(cmd, query_pool, slot * kQueriesPerSlot, kQueriesPerSlot);
            // Written once all earlier work has completed, so that work recorded before the
            // upscale does not count toward the first pass.
            vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, query_pool,
                                slot * kQueriesPerSlot);
        }
        const float p = f.pre_exposure > 0.0f ? f.pre_exposure : 1.0f;
        // Slot 3 with a stride of 256 starts at byte 3072, with its other two blocks at 3328 and
        // 3584.
        const u64 slot_start = 4 * slot * uniform_alignment;
        FillConstants(f, slot_start);
        // Updated only after the constants are filled. Done earlier, the shader would see the
        // current value as the previous one.
        previous_pre_exposure = p;

        u32 timed = 0;
        std::vector<VkWriteDescriptorSet> writes;
        std::vector<VkDescriptorImageInfo> image_infos;
        std::vector<VkDescriptorBufferInfo> buffer_infos;
        for (u32 i = 0; i < kPassCount; ++i) {
            const std::string name = kPasses[i];
            if ((name == "spd" && !f.auto_exposure) || (name == "rcas" && !f.sharpen)) {
                continue;
            }
            const Pass& pass = passes[i];
            writes.clear();
            // Sized in full before the loop, because each write keeps a pointer into these vectors
            // and a later growth would leave those pointers dangling.
            image_infos.assign(pass.bindings.size(), {});
            buffer_infos.assign(pass.bindings.size(), {});
            for (size_t b = 0; b < pass.bindings.size(); ++b) {
                const Binding& binding = pass.bindings[b];
                if (binding.type == VK_DESCRIPTOR_TYPE_SAMPLER) {
                    continue;
                }
                VkWriteDescriptorSet write{};
                write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
                write.dstBinding = binding.binding;
                write.descriptorCount = 1;
                write.descriptorType = binding.type;
                const VkImageView view = ResourceView(binding.name, f);
                // A null view from the caller ends up in the same place as an unknown name: the
                // buffer lookup fails and the frame is reported as an unknown resource.
                if (view) {
                    image_infos[b] = {VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
                    write.pImageInfo = &image_infos[b];
                } else if (ResourceBuffer(binding.name, slot_start, buffer_infos[b])) {
                    write.pBufferInfo = &buffer_infos[b];
                } else {
                    // Keeps the count of passes timed so far, so that CollectProfile reads only
                    // timestamps that were written.
                    slot_timestamps[slot] = timed;
                    return Fail(name + ": unknown resource " + binding.name);
                }
                writes.push_back(write);
            }
            vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline);
            if (!writes.empty()) {
                push_descriptor(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.layout, 0,
                                static_cast<u32>(writes.size()), writes.data());
            }
            const Groups groups = PassGroups(i, W, H, w, h, pass.local_size[0]);
            vkCmdDispatch(cmd, groups.x, groups.y, 1);
            if (query_pool) {
                vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, query_pool,
                                    slot * kQueriesPerSlot + 1 + timed);
                slot_passes[slot][timed++] = static_cast<u8>(i);
            }
            // Each pass reads what earlier ones wrote, so they must not overlap. A global memory
            // barrier is enough, as the images stay in the GENERAL layout and need no transitions.
            VkMemoryBarrier barrier{};
            barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &barrier, 0, nullptr,
                                 0, nullptr);
        }
        slot_timestamps[slot] = timed;
        return true;
    }
};

// Only gathers device limits and the optional query pool; shaders, images and buffers wait for the
// first Record, when the output size is known.
Upscaler::Upscaler(VkPhysicalDevice physical_device, VkDevice device,
                   Vulkan::MemoryAllocator& allocator, std::string dir,
                   std::function<void()> before_release)
    : impl{std::make_unique<Impl>()} {
    impl->device = device;
    impl->allocator = &allocator;
    impl->dir = std::move(dir);
    impl->before_release = std::move(before_release);
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(physical_device, &props);
    impl->uniform_alignment = std::max<u64>(256, props.limits.minUniformBufferOffsetAlignment);
    impl->timestamp_period = props.limits.timestampPeriod;
    // Null when the device was created without the extension, which Create reports as a failure.
    impl->push_descriptor = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
        vkGetDeviceProcAddr(device, "vkCmdPushDescriptorSetKHR"));
    if (Common::Switches::Flag("VELMORA_FSR4_PROFILE")) {
        VkQueryPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
        info.queryType = VK_QUERY_TYPE_TIMESTAMP;
        info.queryCount = kSlots * kQueriesPerSlot;
        if (vkCreateQueryPool(device, &info, nullptr, &impl->query_pool) != VK_SUCCESS) {
            // Profiling is then left off, and upscaling works without it.
            impl->query_pool = VK_NULL_HANDLE;
        }
    }
}

// Destroy runs the callback only if it has objects to release. With just a query pool left, the
// callback is called here instead, so it comes before the pool is destroyed and runs no more than
// once.
Upscaler::~Upscaler() {
    if (impl->query_pool && !impl->HasObjects() && impl->before_release) {
        impl->before_release();
    }
    impl->Destroy();
    vkDestroyQueryPool(impl->device, impl->query_pool, nullptr);
}

bool Upscaler::Record(const Frame& frame) {
    return impl->Record(frame);
}

// Empty after a Record that succeeded. The reference stays tied to the upscaler, and its text
// changes with the next call.
const std::string& Upscaler::Error() const {
    return impl->error;
}

// After a failed build the variant is empty while the sizes still show the attempt, and before the
// first build the sizes read 0x0.
std::string Upscaler::Describe() const {
    return impl->variant + " output " + std::to_string(impl->output_width) + "x" +
           std::to_string(impl->output_height);
}

} // namespace Fsr411
