/*
 * Sets up and tears down the Vulkan back end: it builds a context inside scratch memory from the
 * caller, checks device features and formats, copies shaders and model data, and publishes a table
 * of callbacks. Each shader's SPIR-V is reflected when it is copied and again when
 * CreateBackendCtx builds the pipelines, so set layouts come from the shader itself. Frames use a
 * fixed set of slots: ffxFsr4VkBeginFrame opens one under a fence value, and ffxFsr4VkRetireFrame
 * frees those whose value has been reached. At most one slot is open at a time.
 */
#include "gpu/fsr/fsr4_vk_backend.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "gpu/fsr/fsr4_vk_internal.h"

#include "common/switches.h"

namespace {

using namespace Fsr4::Vk;

// While true, QueryFeatures still records what the device offers but no longer refuses a device
// that lacks something.
std::atomic<bool> g_gate_override{false};

constexpr VkResult kInvalidShader = VK_ERROR_INVALID_SHADER_NV;
constexpr const char* kDerivativesExtension = "VK_KHR_compute_shader_derivatives";
constexpr uint32_t kSpirvMagic = 0x07230203;
// Bounds the table ReflectShaderLayout allocates, since its size is read from the shader's own
// header. With 28-byte IdInfo records the limit comes to 28 MiB.
constexpr uint32_t kMaxIdBound = 1'048'576;
// Not a real descriptor type, so it can stand for "no descriptor belongs here" without clashing
// with one.
constexpr VkDescriptorType kNotAllowed = VK_DESCRIPTOR_TYPE_MAX_ENUM;

// Indexed by pass number, so the order must match the shader array. CollectProfile prints these
// names.
constexpr const char* kPassNames[kFsr4Passes] = {
    "pre",      "model 1",  "model 2",  "model 3", "model 4", "model 5", "model 6",
    "model 7",  "model 8",  "model 9",  "model 10", "model 11", "model 12", "post",
    "rcas",     "spd auto exposure"};

// Passes 0, 13, 14 and 15 may use the wide set of images, buffers and sampler. The model passes 1
// to 12 are limited to storage buffers at bindings 0 to 3.
bool FullLayout(uint32_t pass) {
    return pass == 0 || pass >= 13;
}

// The fixed contract between shaders and back end, against which ReflectShaderLayout compares each
// declared binding. For example, pass 5 may have a storage buffer at binding 3 but nothing at 4,
// and in pass 0 binding 36 falls through every range and is refused.
VkDescriptorType ExpectedDescriptorType(uint32_t pass, uint32_t binding) {
    if (!FullLayout(pass)) {
        return binding <= 3 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER : kNotAllowed;
    }
    if (binding <= 20) {
        return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    }
    // Binding 33 is taken together with 21 to 31 because 32 between them has a type that depends
    // on the pass.
    if (binding <= 31 || binding == 33) {
        return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    // The one binding whose type differs among the wide passes: pass 14 writes an image here,
    // while passes 0, 13 and 15 have a buffer.
    if (binding == 32) {
        return pass == 14 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    if (binding == 34 || binding == 43) {
        return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    if (binding == 35) {
        return VK_DESCRIPTOR_TYPE_SAMPLER;
    }
    return kNotAllowed;
}

// The two arrays are indexed differently: bindings is packed from 0 to count - 1 in the order
// variables were found, while used is indexed by the binding number.
struct ReflectedLayout {
    VkDescriptorSetLayoutBinding bindings[kFsr4Bindings];
    uint32_t used[kFsr4Bindings];
    uint32_t count;
};

// None has to stay the zero value, because the id table starts zeroed and an id that no handled
// instruction defines must read as None.
enum class IdKind : uint8_t { None, Image, Sampler, SampledImage, Array, Struct, Pointer, Variable };

// One record per SPIR-V id. SPIR-V places decorations before the types and variables they refer
// to, so set, binding and buffer_block are filled while kind is still None. The later cases
// therefore assign single fields and must not reset the whole record.
struct IdInfo {
    IdKind kind;
    uint32_t sampled;    // images
    uint32_t inner;      // element, pointee, image or variable type
    uint32_t storage;    // pointers and variables
    bool buffer_block;
    bool has_binding;
    uint32_t set;
    uint32_t binding;
};

// Reads only the words of each instruction that the instruction itself holds.
VkResult ReflectShaderLayout(const FfxFsr4VkShaderModule* module, uint32_t pass,
                             ReflectedLayout* out) {
    // A SPIR-V module begins with a five-word header, so anything shorter cannot be read as far as
    // its id bound in word 3.
    if (!module || !module->code || module->code_size % 4 != 0 || module->code_size / 4 < 5 ||
        pass >= kFsr4Passes) {
        return kInvalidShader;
    }
    const uint32_t* words = module->code;
    const uint64_t count = module->code_size / 4;
    const uint32_t bound = words[3];
    if (words[0] != kSpirvMagic || bound == 0 || bound > kMaxIdBound) {
        return kInvalidShader;
    }
    // The trailing parentheses zero the records, which gives each id the kind None and makes a
    // variable without a set decoration count as set 0.
    std::unique_ptr<IdInfo[]> ids{new (std::nothrow) IdInfo[bound]()};
    if (!ids) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    for (uint64_t pos = 5; pos < count;) {
        // The first word of an instruction packs its length in words into the high half and the
        // opcode into the low half. For example, 0x0004003B is a four-word instruction with opcode
        // 59, OpVariable.
        const uint32_t word_count = words[pos] >> 16;
        const uint32_t opcode = words[pos] & 0xFFFF;
        // A length of zero would keep the loop at the same position forever, and one beyond the
        // remaining words would let the cases below read past the module.
        if (word_count == 0 || word_count > count - pos) {
            return kInvalidShader;
        }
        const uint32_t* op = words + pos;
        const auto id_ok = [bound](uint32_t id) { return id < bound; };
        switch (opcode) {
        case 25: // OpTypeImage
            if (word_count >= 9 && id_ok(op[1])) {
                ids[op[1]].kind = IdKind::Image;
                // Word 7 is the Sampled operand: 1 means used with a sampler, 2 means a storage
                // image. The second pass relies on it to tell the two apart.
                ids[op[1]].sampled = op[7];
            }
            break;
        case 26: // OpTypeSampler
            if (word_count >= 2 && id_ok(op[1])) {
                ids[op[1]].kind = IdKind::Sampler;
            }
            break;
        case 27: // OpTypeSampledImage
            if (word_count >= 3 && id_ok(op[1])) {
                // Recorded as a kind of its own, which no branch of the descriptor choice accepts,
                // so a combined image sampler makes the shader invalid.
                ids[op[1]].kind = IdKind::SampledImage;
                ids[op[1]].inner = op[2];
            }
            break;
        case 28: // OpTypeArray
        case 29: // OpTypeRuntimeArray
            if (word_count >= 3 && id_ok(op[1])) {
                ids[op[1]].kind = IdKind::Array;
                ids[op[1]].inner = op[2];
            }
            break;
        case 30: // OpTypeStruct
            if (word_count >= 2 && id_ok(op[1])) {
                ids[op[1]].kind = IdKind::Struct;
            }
            break;
        case 32: // OpTypePointer
            if (word_count >= 4 && id_ok(op[1])) {
                ids[op[1]].kind = IdKind::Pointer;
                ids[op[1]].storage = op[2];
                ids[op[1]].inner = op[3];
            }
            break;
        case 59: // OpVariable
            // OpVariable carries its result type before its result id, the reverse of how the type
            // instructions above start, hence op[2] as the index here.
            if (word_count >= 4 && id_ok(op[2])) {
                ids[op[2]].kind = IdKind::Variable;
                ids[op[2]].inner = op[1];
                ids[op[2]].storage = op[3];
            }
            break;
        case 71: // OpDecorate
            if (word_count >= 3 && id_ok(op[1])) {
                IdInfo& target = ids[op[1]];
                // Decoration 3 is BufferBlock and has no operand, so three words are enough.
                // DescriptorSet (34) and Binding (33) carry their value in a fourth word, whose
                // presence is checked first.
                if (op[2] == 3) {
                    target.buffer_block = true;
                } else if (word_count >= 4 && op[2] == 34) {
                    target.set = op[3];
                } else if (word_count >= 4 && op[2] == 33) {
                    target.has_binding = true;
                    target.binding = op[3];
                }
            }
            break;
        default:
            break;
        }
        pos += word_count;
    }

    bool taken[kFsr4Bindings] = {};
    if (out) {
        std::memset(out, 0, sizeof(*out));
    }
    // Variables are resolved after the whole module has been read, when types, storage classes and
    // decorations are all in the table. Variables without a binding are skipped, as they take no
    // descriptor.
    for (uint32_t id = 0; id < bound; ++id) {
        const IdInfo& var = ids[id];
        if (var.kind != IdKind::Variable || !var.has_binding) {
            continue;
        }
        // Everything must live in set 0, and two variables may not share a binding, even if their
        // types agree.
        if (var.set != 0 || var.binding >= kFsr4Bindings || taken[var.binding]) {
            return kInvalidShader;
        }
        uint32_t type = var.inner;
        // Follows the variable's pointer type, and any arrays beneath it, down to the type that
        // decides the descriptor. The step limit ends the walk even if malformed types refer to
        // each other in a circle.
        for (uint32_t steps = 0; steps < 64 && type < bound &&
                                 (ids[type].kind == IdKind::Pointer ||
                                  ids[type].kind == IdKind::Array);
             ++steps) {
            type = ids[type].inner;
        }
        if (type >= bound) {
            return kInvalidShader;
        }
        const IdInfo& base = ids[type];
        VkDescriptorType descriptor = kNotAllowed;
        // Storage class 12 is StorageBuffer, 2 is Uniform and 0 is UniformConstant. Older SPIR-V
        // declares a storage buffer as a Uniform struct decorated BufferBlock, so class 2 can
        // yield either buffer type. Other storage classes leave the descriptor at kNotAllowed.
        if (var.storage == 12) {
            descriptor = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else if (var.storage == 2) {
            descriptor = base.kind == IdKind::Struct && base.buffer_block
                             ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                             : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else if (var.storage == 0) {
            if (base.kind == IdKind::Sampler) {
                descriptor = VK_DESCRIPTOR_TYPE_SAMPLER;
            } else if (base.kind == IdKind::Image && base.sampled == 1) {
                descriptor = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
            } else if (base.kind == IdKind::Image && base.sampled == 2) {
                descriptor = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
            }
        }
        // The first test is needed as well as the second: for a binding outside the contract the
        // expected type is kNotAllowed too, and the two would compare equal.
        if (descriptor == kNotAllowed || descriptor != ExpectedDescriptorType(pass, var.binding)) {
            return kInvalidShader;
        }
        taken[var.binding] = true;
        // Callers that only want validation pass null. The sampler pointer stays null here, and
        // BuildPipeline fills it in for binding 35.
        if (out) {
            out->bindings[out->count++] = {var.binding, descriptor, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                           nullptr};
            out->used[var.binding] = 1;
        }
    }
    return VK_SUCCESS;
}

// Tests each handle by itself, so a pass that BuildPipeline left half made is cleaned up too.
// Clearing the entry afterwards makes a repeated call do nothing.
void DestroyPipelines(FfxFsr4VkContext& ctx) {
    for (FfxFsr4VkPipeline& p : ctx.pipelines) {
        if (p.pipeline) {
            vkDestroyPipeline(ctx.device, p.pipeline, ctx.allocation_callbacks);
        }
        if (p.layout) {
            vkDestroyPipelineLayout(ctx.device, p.layout, ctx.allocation_callbacks);
        }
        if (p.set_layout) {
            vkDestroyDescriptorSetLayout(ctx.device, p.set_layout, ctx.allocation_callbacks);
        }
        p = {};
    }
}

void PrintPipelineStats(const FfxFsr4VkContext& ctx, uint32_t pass, VkPipeline pipeline) {
    // An extension function, so it is fetched from the device at run time. Where it is not
    // available the statistics are silently left out and the pipeline is still used.
    const auto get_stats = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        vkGetDeviceProcAddr(ctx.device, "vkGetPipelineExecutableStatisticsKHR"));
    if (!get_stats) {
        return;
    }
    const VkPipelineExecutableInfoKHR info{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR, nullptr,
                                           pipeline, 0};
    uint32_t count = 0;
    if (get_stats(ctx.device, &info, &count, nullptr) != VK_SUCCESS) {
        return;
    }
    std::unique_ptr<VkPipelineExecutableStatisticKHR[]> stats{
        new (std::nothrow) VkPipelineExecutableStatisticKHR[count ? count : 1]};
    if (!stats) {
        return;
    }
    // Vulkan requires sType to be set in each output element before the call that fills the array.
    for (uint32_t i = 0; i < count; ++i) {
        stats[i] = {};
        stats[i].sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
    }
    // Compares with zero rather than VK_SUCCESS because VK_INCOMPLETE is positive: a shortened
    // list is still printed, with count holding the number written.
    if (get_stats(ctx.device, &info, &count, stats.get()) < 0) {
        return;
    }
    std::printf("FSR 4 pass %u:", pass);
    for (uint32_t i = 0; i < count; ++i) {
        const VkPipelineExecutableStatisticKHR& s = stats[i];
        // Prints boolean and unsigned 64-bit values. Statistics in the signed or floating-point
        // formats are passed over.
        if (s.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
            std::printf(" %s=%u", s.name, s.value.b32);
        } else if (s.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
            std::printf(" %s=%llu", s.name, static_cast<unsigned long long>(s.value.u64));
        }
    }
    std::printf("\n");
}

// Builds one pass's pipeline; false leaves what was made in `p` for the caller to destroy.
bool BuildPipeline(FfxFsr4VkContext& ctx, uint32_t pass, bool stats) {
    const FfxFsr4VkShaderModule& shader = ctx.shaders[pass];
    if (shader.code_size < 4 || shader.code_size % 4 != 0) {
        return false;
    }
    ReflectedLayout layout;
    // Reflects the stored copy again, this time to obtain the bindings. A shader that declares
    // none is refused.
    if (ReflectShaderLayout(&shader, pass, &layout) != VK_SUCCESS || layout.count == 0) {
        return false;
    }
    // Reflection returns bindings in the order of their SPIR-V ids; this puts them in ascending
    // binding order.
    std::sort(layout.bindings, layout.bindings + layout.count,
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    for (uint32_t i = 0; i < layout.count; ++i) {
        // Binding 35 gets the context's one sampler baked into the layout, so descriptor sets need
        // not supply it. That sampler must therefore outlive the layouts, which is why
        // ffxFsr4VkDestroyContext destroys it after them.
        if (layout.bindings[i].binding == 35) {
            layout.bindings[i].pImmutableSamplers = &ctx.sampler;
        }
    }
    FfxFsr4VkPipeline& p = ctx.pipelines[pass];
    const VkDescriptorSetLayoutCreateInfo set_info{
        VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0, layout.count,
        layout.bindings};
    if (vkCreateDescriptorSetLayout(ctx.device, &set_info, ctx.allocation_callbacks,
                                    &p.set_layout) != VK_SUCCESS) {
        return false;
    }
    const VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                 nullptr, 0, 1, &p.set_layout, 0, nullptr};
    if (vkCreatePipelineLayout(ctx.device, &layout_info, ctx.allocation_callbacks, &p.layout) !=
        VK_SUCCESS) {
        return false;
    }
    const VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                               nullptr, 0, shader.code_size, shader.code};
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(ctx.device, &module_info, ctx.allocation_callbacks, &module) !=
        VK_SUCCESS) {
        return false;
    }
    VkComputePipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    info.flags = stats ? VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR : 0;
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                  nullptr,
                  0,
                  VK_SHADER_STAGE_COMPUTE_BIT,
                  module,
                  shader.entry_point ? shader.entry_point : "main",
                  nullptr};
    info.layout = p.layout;
    const VkResult result = vkCreateComputePipelines(ctx.device, VK_NULL_HANDLE, 1, &info,
                                                     ctx.allocation_callbacks, &p.pipeline);
    // Vulkan needs the module only while the pipeline is being created, so it is released here for
    // success and failure alike.
    vkDestroyShaderModule(ctx.device, module, ctx.allocation_callbacks);
    if (result != VK_SUCCESS) {
        p.pipeline = VK_NULL_HANDLE;
        return false;
    }
    if (stats) {
        PrintPipelineStats(ctx, pass, p.pipeline);
    }
    // Stored only once the pipeline exists, so a failed pass never describes bindings it cannot
    // use.
    std::memcpy(p.binding_used, layout.used, sizeof(p.binding_used));
    p.full_layout = FullLayout(pass) ? 1 : 0;
    return true;
}

uint32_t GetSDKVersion(FfxFsr4Table*) {
    return 2u << 22;
}

FfxFsr4Error CreateBackendCtx(FfxFsr4Table* table, uint32_t effect, const void*,
                              uint32_t* effect_id) {
    if (!table || effect != kFsr4EffectUpscale || !effect_id) {
        return kFfxFsr4InvalidArgument;
    }
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return kFfxFsr4InvalidArgument;
    }
    *effect_id = 0;
    ctx->job_count = 0;
    // Passes 0 to 13 form the upscaling chain and must all have code. Passes 14 and 15 are
    // optional, and the build loop below skips them when their code is null.
    for (uint32_t pass = 0; pass <= 13; ++pass) {
        if (!ctx->shaders[pass].code || ctx->shaders[pass].code_size == 0) {
            return kFfxFsr4InvalidArgument;
        }
    }
    // Pipelines from an earlier call are dropped before new ones are built, since BuildPipeline
    // overwrites the handles in place.
    DestroyPipelines(*ctx);
    const bool stats = Common::Switches::Flag("VELMORA_FSR4_STATS");
    for (uint32_t pass = 0; pass < kFsr4Passes; ++pass) {
        if (!ctx->shaders[pass].code) {
            continue;
        }
        if (!BuildPipeline(*ctx, pass, stats)) {
            // All or nothing: one failing pass also discards those already built, so no partial
            // chain is left behind.
            DestroyPipelines(*ctx);
            ctx->job_count = 0;
            return kFfxFsr4BackendApiError;
        }
    }
    return kFfxFsr4Ok;
}

FfxFsr4Error GetDeviceCaps(FfxFsr4Table* table, FfxFsr4DeviceCaps* out) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return kFfxFsr4InvalidPointer;
    }
    if (!out) {
        return kFfxFsr4InvalidArgument;
    }
    std::memset(out, 0, sizeof(*out));
    out->shader_model = 100;
    // These are the flags QueryFeatures recorded, so they describe the real device even when the
    // feature gate was overridden. The int8 dot product needs both the 8-bit integer and the dot
    // product feature.
    out->fp16 = ctx->shader_float16 ? 1 : 0;
    out->int8_dot_product = ctx->shader_int8 && ctx->shader_integer_dot_product ? 1 : 0;
    return kFfxFsr4Ok;
}

// Destroys pipelines, resources and uploads and forgets the jobs and frames; shared by both
// tear-downs.
void ReleaseRunState(FfxFsr4VkContext& ctx) {
    DestroyPipelines(ctx);
    for (uint32_t i = 0; i < ctx.resource_count; ++i) {
        DestroyResource(ctx, ctx.resources[i]);
    }
    // Zeroing the count makes a second tear-down skip resources that are already gone, and makes
    // ImageResource refuse their old indices.
    ctx.resource_count = 0;
    DestroyUploads(ctx);
    ctx.job_count = 0;
}

// Ends the effect but keeps the shaders, model data, sampler, constant buffer and descriptor
// pools, so CreateBackendCtx can be called on the same context again. Releasing those is left to
// ffxFsr4VkDestroyContext.
FfxFsr4Error DestroyBackendCtx(FfxFsr4Table* table, uint32_t) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return kFfxFsr4InvalidPointer;
    }
    // Nothing may be destroyed while the GPU could still be using it. If the wait fails, the
    // queued jobs are dropped and everything else stays in place.
    if (vkDeviceWaitIdle(ctx->device) != VK_SUCCESS) {
        ctx->job_count = 0;
        return kFfxFsr4BackendApiError;
    }
    ReleaseRunState(*ctx);
    for (VkDescriptorPool pool : ctx->pools) {
        if (pool && vkResetDescriptorPool(ctx->device, pool, 0) != VK_SUCCESS) {
            return kFfxFsr4BackendApiError;
        }
    }
    // Marks all slots inactive, and -1 means none is open; zero would name slot 0.
    std::memset(ctx->slots, 0, sizeof(ctx->slots));
    ctx->open_slot = -1;
    return kFfxFsr4Ok;
}

VkResult CopyShaders(FfxFsr4VkContext& ctx, const FfxFsr4VkCreateDescription& d) {
    for (uint32_t pass = 0; pass < kFsr4Passes; ++pass) {
        const FfxFsr4VkShaderModule& shader = d.shaders[pass];
        // Null code with size 0 means the pass is absent, which is accepted here. Null code with a
        // size is a contradiction and fails.
        if (!shader.code) {
            if (shader.code_size != 0) {
                return kInvalidShader;
            }
            continue;
        }
        if (shader.code_size == 0 || shader.code_size % 4 != 0) {
            return kInvalidShader;
        }
        void* copy = std::malloc(shader.code_size);
        if (!copy) {
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        std::memcpy(copy, shader.code, shader.code_size);
        // Stored before it is validated, so the context already owns the copy and the tear-down
        // frees it if reflection fails. The code is copied but the entry point is taken over as a
        // pointer, and BuildPipeline reads it later, so it must remain valid until then.
        ctx.shaders[pass] = {static_cast<const uint32_t*>(copy), shader.code_size,
                             shader.entry_point};
        const VkResult reflected = ReflectShaderLayout(&ctx.shaders[pass], pass, nullptr);
        if (reflected != VK_SUCCESS) {
            return reflected;
        }
    }
    return VK_SUCCESS;
}

// Null data is not an error and leaves both outputs untouched, which means null and 0 in the
// freshly zeroed context. The copy belongs to the context and is freed by ffxFsr4VkDestroyContext.
VkResult CopyData(const void* data, uint64_t size, void** copy, uint64_t* copy_size) {
    if (!data) {
        return VK_SUCCESS;
    }
    *copy = std::malloc(size);
    if (!*copy) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    std::memcpy(*copy, data, size);
    *copy_size = size;
    return VK_SUCCESS;
}

bool DeviceHasExtension(VkPhysicalDevice physical_device, const char* name) {
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count, nullptr) !=
        VK_SUCCESS) {
        return false;
    }
    std::unique_ptr<VkExtensionProperties[]> props{new (std::nothrow)
                                                       VkExtensionProperties[count ? count : 1]};
    // VK_INCOMPLETE is positive and so accepted: if the list grew between the two calls, the part
    // that fitted is still searched.
    if (!props ||
        vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count, props.get()) < 0) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(props[i].extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

// Fills the feature flags; false when the device lacks what the model needs.
bool QueryFeatures(FfxFsr4VkContext& ctx) {
    const bool derivatives_extension = DeviceHasExtension(ctx.physical_device, kDerivativesExtension);
    // The extension's feature record, promoted unchanged from the NV one.
    VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives{};
    derivatives.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV;
    VkPhysicalDeviceVulkan13Features vk13{};
    vk13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    // Linked into the query only when the device lists the extension. Otherwise the record stays
    // zeroed, and compute_derivatives becomes false through the same flag below.
    vk13.pNext = derivatives_extension ? &derivatives : nullptr;
    VkPhysicalDeviceVulkan12Features vk12{};
    vk12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    vk12.pNext = &vk13;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &vk12;
    vkGetPhysicalDeviceFeatures2(ctx.physical_device, &features);
    ctx.shader_float16 = vk12.shaderFloat16;
    ctx.shader_int8 = vk12.shaderInt8;
    ctx.shader_integer_dot_product = vk13.shaderIntegerDotProduct;
    ctx.compute_derivatives = derivatives_extension && derivatives.computeDerivativeGroupLinear;
    // Checked after the flags are stored, so an override changes the verdict but not what
    // GetDeviceCaps reports.
    if (Fsr4::FeatureGateOverridden()) {
        return true;
    }
    return ctx.shader_float16 && ctx.shader_int8 && ctx.shader_integer_dot_product &&
           ctx.compute_derivatives && features.features.shaderInt16 &&
           features.features.shaderStorageImageExtendedFormats &&
           features.features.shaderStorageImageWriteWithoutFormat;
}

// The shared sampler filters linearly, so each of these formats must support that as well as being
// sampled. Vulkan does not guarantee linear filtering for R32_SFLOAT, so a device can fail here on
// that format alone.
bool FormatsSupported(VkPhysicalDevice physical_device) {
    constexpr VkFormatFeatureFlags needed =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    for (VkFormat format : {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_FORMAT_R32_SFLOAT}) {
        VkFormatProperties props{};
        vkGetPhysicalDeviceFormatProperties(physical_device, format, &props);
        if ((props.optimalTilingFeatures & needed) != needed) {
            return false;
        }
    }
    return true;
}

// Returns at the first failure and leaves what was made so far in the context, where
// ffxFsr4VkCreateContext has it destroyed.
VkResult CreateObjects(FfxFsr4VkContext& ctx, const FfxFsr4VkCreateDescription& d) {
    VkResult result = CopyShaders(ctx, d);
    if (result != VK_SUCCESS) {
        return result;
    }
    // Pointer and size must be given together or left out together. Null with size 16 compares
    // true with false and fails, while null with size 0 passes and means no data. This also keeps
    // CopyData from allocating zero bytes.
    if ((d.initializer == nullptr) != (d.initializer_size == 0) ||
        (d.pre_pass_weights == nullptr) != (d.pre_pass_weights_size == 0)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    result = CopyData(d.initializer, d.initializer_size, &ctx.initializer, &ctx.initializer_size);
    if (result == VK_SUCCESS) {
        result = CopyData(d.pre_pass_weights, d.pre_pass_weights_size, &ctx.pre_pass_weights,
                          &ctx.pre_pass_weights_size);
    }
    if (result != VK_SUCCESS) {
        return result;
    }
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    sampler.magFilter = VK_FILTER_LINEAR;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // The value of VK_LOD_CLAMP_NONE, so the sampler puts no practical upper limit on the mip
    // level.
    sampler.maxLod = 1000.0f;
    result = vkCreateSampler(ctx.device, &sampler, ctx.allocation_callbacks, &ctx.sampler);
    if (result != VK_SUCCESS) {
        return result;
    }
    // Profiling is optional: if the query pool cannot be created, the handle stays null,
    // CollectProfile returns early and context creation continues. Each frame slot has its own
    // range of queries, so one frame's timestamps do not overwrite another's.
    if (Common::Switches::Flag("VELMORA_FSR4_PROFILE")) {
        VkPhysicalDeviceProperties props{};
        vkGetPhysicalDeviceProperties(ctx.physical_device, &props);
        ctx.timestamp_period = props.limits.timestampPeriod;
        const VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO,
                                         nullptr,
                                         0,
                                         VK_QUERY_TYPE_TIMESTAMP,
                                         kFsr4QueriesPerSlot * kFsr4FrameSlots,
                                         0};
        if (vkCreateQueryPool(ctx.device, &info, ctx.allocation_callbacks, &ctx.query_pool) !=
            VK_SUCCESS) {
            ctx.query_pool = VK_NULL_HANDLE;
        }
    }
    // Host-visible, coherent memory lets the CPU write constants without explicit flushes. It is
    // mapped once below and stays mapped until ffxFsr4VkDestroyContext.
    result = MakeBuffer(ctx, kFsr4ConstantBufferBytes,
                        VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                        &ctx.constant_buffer, &ctx.constant_memory, &ctx.constant_allocation_size);
    if (result != VK_SUCCESS) {
        return result;
    }
    void* mapped = nullptr;
    result = vkMapMemory(ctx.device, ctx.constant_memory, 0, VK_WHOLE_SIZE, 0, &mapped);
    if (result != VK_SUCCESS) {
        return result;
    }
    ctx.constant_mapped = static_cast<uint8_t*>(mapped);
    // Totals for a pool of 64 sets. Sampled images get 1344 / 64 = 21 per set, matching bindings 0
    // to 20. Storage images get 832 / 64 = 13, matching 21 to 31, 33 and, in pass 14, also 32.
    // Widening the ranges in ExpectedDescriptorType means raising these numbers.
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                          {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
                                          {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},
                                          {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832}};
    const VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                               nullptr,
                                               VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT,
                                               64,
                                               5,
                                               sizes};
    // Frame slots and pools share an index, so all sets of a finished frame can be returned by
    // resetting its one pool.
    for (VkDescriptorPool& pool : ctx.pools) {
        result = vkCreateDescriptorPool(ctx.device, &pool_info, ctx.allocation_callbacks, &pool);
        if (result != VK_SUCCESS) {
            return result;
        }
    }
    return VK_SUCCESS;
}

void FillTable(FfxFsr4BackendInterface& table, const FfxFsr4VkCreateDescription& d,
               FfxFsr4VkContext* ctx) {
    table.cbGetSDKVersion = GetSDKVersion;
    table.cbGetEffectGpuMemUsage = GetEffectGpuMemUsage;
    table.cbCreateBackendCtx = CreateBackendCtx;
    table.cbGetDeviceCaps = GetDeviceCaps;
    table.cbDestroyBackendCtx = DestroyBackendCtx;
    table.cbCreateRes = CreateRes;
    table.cbRegisterRes = RegisterRes;
    table.cbGetRes = GetRes;
    table.cbUnregisterRes = UnregisterRes;
    table.cbRegStaticRes = RegStaticRes;
    table.cbGetResDesc = GetResDesc;
    table.cbDestroyRes = DestroyRes;
    table.cbMapRes = MapRes;
    table.cbUnmapRes = UnmapRes;
    table.cbStageCbuf = StageCbuf;
    table.cbCreatePipeline = CreatePipeline;
    table.cbDestroyPipeline = DestroyPipeline;
    table.cbScheduleJob = ScheduleJob;
    table.cbExecuteJobs = ExecuteJobs;
    table.cbSwapChain = SwapChain;
    table.cbRegCbAlloc = RegCbAlloc;
    table.scratch = d.scratch;
    table.scratch_size = d.scratch_size;
    // Points into the caller's scratch block, so that memory has to stay in place for as long as
    // the table is used.
    table.context = ctx;
}

// Reads back a finished frame's timestamps and adds them to per-pass sums, printing an average
// after every 300 frames read. ffxFsr4VkRetireFrame calls it once the slot's fence value has been
// reached.
void CollectProfile(FfxFsr4VkContext& ctx, uint32_t slot) {
    const uint32_t timed = ctx.timed_passes[slot];
    if (!ctx.query_pool || timed == 0) {
        return;
    }
    // Cleared before the results are read, so a slot's passes are counted at most once, even if
    // the read fails.
    ctx.timed_passes[slot] = 0;
    uint64_t stamps[kFsr4QueriesPerSlot] = {};
    // Timing n passes takes n + 1 stamps, as each pass lasts from one stamp to the next. Without
    // the wait flag the call does not block; if a stamp is not ready, the frame is left out of the
    // statistics.
    if (vkGetQueryPoolResults(ctx.device, ctx.query_pool, slot * kFsr4QueriesPerSlot, timed + 1,
                              sizeof(stamps), stamps, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (uint32_t i = 0; i < timed; ++i) {
        const uint32_t pass = ctx.timed_pass_index[slot][i] % kFsr4MaxTimedPasses;
        // The period is in nanoseconds per tick and 1e-6 turns nanoseconds into milliseconds:
        // 100,000 ticks at 10 ns are 1,000,000 ns, or 1 ms.
        ctx.pass_milliseconds[pass] +=
            static_cast<double>(stamps[i + 1] - stamps[i]) * ctx.timestamp_period * 1e-6;
        ++ctx.pass_samples[pass];
    }
    if (++ctx.profiled_frames % 300 != 0) {
        return;
    }
    double total = 0.0;
    for (double ms : ctx.pass_milliseconds) {
        total += ms;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / 300.0, 300ULL);
    for (uint32_t pass = 0; pass < kFsr4MaxTimedPasses; ++pass) {
        if (ctx.pass_samples[pass] == 0) {
            continue;
        }
        // Divides by the 300 frames and not by the pass's own sample count, so a pass that ran in
        // 150 of them at 2 ms shows 1 ms per frame. The sums are then reset, so each report covers
        // its own 300 frames.
        std::printf("  %6.3f ms/frame  %s\n", ctx.pass_milliseconds[pass] / 300.0,
                    pass < kFsr4Passes ? kPassNames[pass] : "?");
        ctx.pass_milliseconds[pass] = 0.0;
        ctx.pass_samples[pass] = 0;
    }
    std::fflush(stdout);
}

// Shared lookup behind the public image accessors. It gives null for a missing context, an index
// out of range or a resource whose kind is not 2, and the accessors turn that into a null handle
// or 0.
FfxFsr4VkResource* ImageResource(const FfxFsr4BackendInterface* table, uint32_t index) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx || index >= ctx->resource_count || ctx->resources[index].kind != 2) {
        return nullptr;
    }
    return &ctx->resources[index];
}

// The size is zeroed first, so a caller never sees a stale value when there is no context. The
// returned pointer still belongs to the context and dies with ffxFsr4VkDestroyContext.
const void* DataGetter(const FfxFsr4BackendInterface* table, uint64_t* size, bool initializer) {
    if (size) {
        *size = 0;
    }
    const FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return nullptr;
    }
    if (size) {
        *size = initializer ? ctx->initializer_size : ctx->pre_pass_weights_size;
    }
    return initializer ? ctx->initializer : ctx->pre_pass_weights;
}

} // Anonymous namespace

namespace Fsr4 {

// QueryFeatures looks at the flag during ffxFsr4VkCreateContext, so it has to be set before that
// call; changing it later does not re-check an existing context.
void SetFeatureGateOverrideForTests(bool on) {
    g_gate_override.store(on, std::memory_order_relaxed);
}

bool FeatureGateOverridden() {
    return g_gate_override.load(std::memory_order_relaxed);
}

} // namespace Fsr4

// The smallest scratch block ffxFsr4VkCreateContext accepts. The context is placed at its very
// start, so the block must also be aligned for FfxFsr4VkContext.
uint64_t ffxFsr4VkGetScratchMemorySize() {
    return kFsr4ScratchBytes;
}

// Needs no device or context, so a shader can be checked on its own. Invalid input, a null module
// included, gives VK_ERROR_INVALID_SHADER_NV.
VkResult ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShaderModule* module, uint32_t pass) {
    return ReflectShaderLayout(module, pass, nullptr);
}

VkResult ffxFsr4VkCreateContext(const FfxFsr4VkCreateDescription* description,
                                FfxFsr4BackendInterface* out) {
    if (!description || !out || !description->scratch) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::memset(out, 0, sizeof(*out));
    const FfxFsr4VkCreateDescription& d = *description;
    if (d.scratch_size < kFsr4ScratchBytes || !d.device || !d.physical_device) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The tear-down decides by null handles and zero counts what there is to release, so the
    // context has to start out zeroed. A context still living in this block would lose its handles
    // here, so destroy it first.
    std::memset(d.scratch, 0, kFsr4ScratchBytes);
    auto* ctx = static_cast<FfxFsr4VkContext*>(d.scratch);
    ctx->device = d.device;
    ctx->physical_device = d.physical_device;
    ctx->allocation_callbacks = d.allocation_callbacks;
    ctx->open_slot = -1;
    // Both checks run before any Vulkan object or copy is made, so they can return without a
    // tear-down.
    if (!QueryFeatures(*ctx)) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    if (!FormatsSupported(d.physical_device)) {
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    const VkResult result = CreateObjects(*ctx, d);
    if (result != VK_SUCCESS) {
        // CreateObjects may have stopped halfway; this releases whatever it had stored. The table
        // is filled only after success, so on failure the caller is left with a zeroed one.
        ffxFsr4VkDestroyContext(ctx);
        std::memset(out, 0, sizeof(*out));
        return result;
    }
    ctx->open_slot = -1;
    FillTable(*out, d, ctx);
    return VK_SUCCESS;
}

// Releases everything the context owns, but not the scratch block, which stays the caller's.
// Unlike DestroyBackendCtx it does not wait for the device first, so the caller must make sure the
// GPU has finished with the context's objects. It also copes with a context that was only partly
// created.
void ffxFsr4VkDestroyContext(void* context) {
    if (!context) {
        return;
    }
    auto& ctx = *static_cast<FfxFsr4VkContext*>(context);
    ReleaseRunState(ctx);
    std::memset(ctx.slots, 0, sizeof(ctx.slots));
    ctx.open_slot = -1;
    for (FfxFsr4VkShaderModule& shader : ctx.shaders) {
        std::free(const_cast<uint32_t*>(shader.code));
        shader = {};
    }
    std::free(ctx.initializer);
    std::free(ctx.pre_pass_weights);
    ctx.initializer = ctx.pre_pass_weights = nullptr;
    ctx.initializer_size = ctx.pre_pass_weights_size = 0;
    // A non-null mapping shows that vkMapMemory succeeded. If creation failed before that point,
    // the memory may exist without being mapped and must not be unmapped.
    if (ctx.constant_mapped) {
        vkUnmapMemory(ctx.device, ctx.constant_memory);
        ctx.constant_mapped = nullptr;
    }
    if (ctx.constant_buffer) {
        vkDestroyBuffer(ctx.device, ctx.constant_buffer, ctx.allocation_callbacks);
    }
    if (ctx.constant_memory) {
        vkFreeMemory(ctx.device, ctx.constant_memory, ctx.allocation_callbacks);
    }
    ctx.constant_buffer = VK_NULL_HANDLE;
    ctx.constant_memory = VK_NULL_HANDLE;
    for (VkDescriptorPool& pool : ctx.pools) {
        if (pool) {
            vkDestroyDescriptorPool(ctx.device, pool, ctx.allocation_callbacks);
        }
        pool = VK_NULL_HANDLE;
    }
    if (ctx.query_pool) {
        vkDestroyQueryPool(ctx.device, ctx.query_pool, ctx.allocation_callbacks);
        ctx.query_pool = VK_NULL_HANDLE;
    }
    if (ctx.sampler) {
        vkDestroySampler(ctx.device, ctx.sampler, ctx.allocation_callbacks);
        ctx.sampler = VK_NULL_HANDLE;
    }
}

// Claims the first free slot for a frame that will be complete when the fence reaches fence_value.
// A frame that is already open gives a validation error, and VK_NOT_READY means all slots are
// still in use, so finished frames have to be retired first.
VkResult ffxFsr4VkBeginFrame(const FfxFsr4BackendInterface* table, uint64_t fence_value) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (ctx->open_slot >= 0) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (uint32_t slot = 0; slot < kFsr4FrameSlots; ++slot) {
        if (ctx->slots[slot].active) {
            continue;
        }
        if (!ctx->pools[slot] ||
            vkResetDescriptorPool(ctx->device, ctx->pools[slot], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        ctx->slots[slot] = {fence_value, 0, 1};
        ctx->open_slot = static_cast<int32_t>(slot);
        return VK_SUCCESS;
    }
    return VK_NOT_READY;
}

// Frees the slots of all frames whose fence value is at or below completed_value, which must be a
// value the GPU has really reached, since their descriptor sets are recycled here.
VkResult ffxFsr4VkRetireFrame(const FfxFsr4BackendInterface* table, uint64_t completed_value) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // An open frame blocks retirement until its own value is reached. With an open frame at 7, a
    // completed value of 6 returns an error and changes nothing, while 7 closes the frame and lets
    // the loop free it.
    if (ctx->open_slot >= 0) {
        if (completed_value < ctx->slots[ctx->open_slot].fence_value) {
            return VK_ERROR_VALIDATION_FAILED_EXT;
        }
        ctx->open_slot = -1;
    }
    for (uint32_t slot = 0; slot < kFsr4FrameSlots; ++slot) {
        FfxFsr4VkFrameSlot& s = ctx->slots[slot];
        if (!s.active || s.fence_value > completed_value) {
            continue;
        }
        // Must run before the slot becomes free, because the next frame in this slot uses the same
        // range of queries.
        CollectProfile(*ctx, slot);
        if (vkResetDescriptorPool(ctx->device, ctx->pools[slot], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        // Set only after the reset succeeded, so on a failure this slot and those after it remain
        // claimed.
        s.active = 0;
    }
    RetireUploads(*ctx, completed_value);
    return VK_SUCCESS;
}

VkResult ffxFsr4VkSetExternalImageState(const FfxFsr4BackendInterface* table,
                                        const FfxFsr4VkExternalImageState* state) {
    FfxFsr4VkContext* ctx = ContextOf(table);
    if (!ctx) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    // The size field must match this build's struct exactly. The final layout cannot be UNDEFINED
    // or PREINITIALIZED, because Vulkan does not allow a transition into either.
    if (!state || state->size != sizeof(FfxFsr4VkExternalImageState) || !state->image ||
        !state->view || state->current_stage == 0 || state->final_stage == 0 ||
        state->final_layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        state->final_layout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    // Entries are keyed by view, so registering a view again replaces its state without using
    // another place. Two views of one image take two entries.
    for (uint32_t i = 0; i < ctx->external_image_count; ++i) {
        if (ctx->external_images[i].view == state->view) {
            ctx->external_images[i] = *state;
            return VK_SUCCESS;
        }
    }
    if (ctx->external_image_count >= kFsr4MaxExternalImages) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    ctx->external_images[ctx->external_image_count++] = *state;
    return VK_SUCCESS;
}

VkImage ffxFsr4VkGetImage(const FfxFsr4BackendInterface* table, uint32_t index) {
    const FfxFsr4VkResource* r = ImageResource(table, index);
    return r ? r->image : VK_NULL_HANDLE;
}

uint32_t ffxFsr4VkGetWidth(const FfxFsr4BackendInterface* table, uint32_t index) {
    const FfxFsr4VkResource* r = ImageResource(table, index);
    return r ? r->width : 0;
}

uint32_t ffxFsr4VkGetHeight(const FfxFsr4BackendInterface* table, uint32_t index) {
    const FfxFsr4VkResource* r = ImageResource(table, index);
    return r ? r->height : 0;
}

// Returns 0 for an index that names no image as well as for one already initialized, so 0 alone
// does not prove that the image exists.
uint32_t ffxFsr4VkNeedsInitialTransition(const FfxFsr4BackendInterface* table, uint32_t index) {
    const FfxFsr4VkResource* r = ImageResource(table, index);
    return r ? r->needs_initial_transition : 0;
}

// Changes the flag and records no barrier, so call it once the image's first transition has been
// taken care of. An index that names no image is ignored.
void ffxFsr4VkMarkImageInitialized(const FfxFsr4BackendInterface* table, uint32_t index) {
    if (FfxFsr4VkResource* r = ImageResource(table, index)) {
        r->needs_initial_transition = 0;
    }
}

// Size may be null. A context created without this data yields null and size 0, the same as a
// missing context.
const void* ffxFsr4VkGetModelInitializer(const FfxFsr4BackendInterface* table, uint64_t* size) {
    return DataGetter(table, size, true);
}

const void* ffxFsr4VkGetPrePassWeights(const FfxFsr4BackendInterface* table, uint64_t* size) {
    return DataGetter(table, size, false);
}
