/*
 * Runs compute pipelines on a real Vulkan device, from guest program to checked output. A Kernel
 * translates the guest code and builds its module, Writes turns its buffer resources into
 * descriptor writes, and Dispatch binds, records and waits before the mapped output is compared
 * with values computed on the CPU. The same binding code is tried with a recording thread, with
 * direct recording, with push descriptors and with sets from a heap. Other tests swap entries of
 * the global Vulkan dispatch table to see the calls made or to force a failure, and must put them
 * back before real work goes on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e_programs.h"
#include "gcn_fixture.h"
#include "gpu/shim/base/runtime_imports.h"
#include "logged_device_test.h"
#include "pipeline_programs.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "tests/support/spirv_modules.h"
#include "tests/video_core/renderer_vulkan/vulkan_device.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

extern "C" {
// C linkage and default visibility export the variable under its plain name, so code outside this
// binary's own objects can bind to it. Zero leaves every optimization on.
__attribute__((visibility("default"))) uint64_t runtime_disabled_optimizations = 0;
}

namespace {

using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;

// Bit 4, so 0x10 in the mask of disabled optimizations.
constexpr u64 ChunkRecordingOff = 1ull << 4;

Instance& Device() {
    return VulkanTest::Device();
}

// A guest compute program translated and emitted for the device, with its module.
struct Kernel {
    // Members are initialised in the order of their declaration, so user_data must stay ahead of
    // info, which is built from it.
    template <std::size_t N>
    Kernel(const AsmFixture (&fixtures)[N], std::string_view name, std::span<const u32> ud,
           u32 workgroup_x, const Shader::Profile& profile)
        : user_data{ud.begin(), ud.end()},
          info{HwStage::Compute, SwStage::Compute, 0xC0DE, user_data},
          runtime{SwStage::Compute, HwStage::Compute} {
        runtime.num_user_data = static_cast<u32>(user_data.size());
        runtime.cs_info.workgroup_size = {workgroup_x, 1, 1};
        // Pools and program last only as long as the constructor. What the tests use later is the
        // info that translation fills in, the SPIR-V and the module.
        Shader::Pools pools;
        Shader::IR::Program program =
            Shader::TranslateProgram(FindFixture(fixtures, name), pools, info, runtime, profile);
        Shader::Backend::Bindings bindings{};
        spirv = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        module = CompileSPV(spirv, Device().GetDevice());
    }
    // The module is a raw handle owned by this object. Vulkan needs it only while a pipeline is
    // being created, so pipelines made from it may outlive it.
    ~Kernel() {
        Device().GetDevice().destroyShaderModule(module);
    }

    std::vector<u32> user_data;
    Shader::Info info;
    Shader::RuntimeInfo runtime;
    std::vector<u32> spirv;
    vk::ShaderModule module;
};

// A raw buffer descriptor of `bytes` bytes at a guest address that names the buffer.
std::array<u32, 4> BufferSharp(u64 base, u32 bytes) {
    // The address is split into its low 32 bits and the next 16. The upper half of the second word
    // stays zero, which means no stride, so the third word counts bytes. BufferSharp(0x20000, 512)
    // starts with 0x20000, 0, 512.
    return {static_cast<u32>(base), static_cast<u32>(base >> 32) & 0xFFFF, bytes, 0x00027FAC};
}

std::unique_ptr<VideoCore::Buffer> MakeBuffer(std::span<const u32> words) {
    auto buffer = std::make_unique<VideoCore::Buffer>(Device(), 0, words.size_bytes(),
                                                      VideoCore::MemoryType::HostCached,
                                                      "pipeline test buffer");
    std::memcpy(buffer->MappedData(), words.data(), words.size_bytes());
    // Mapped cached memory need not be coherent, so the device may miss the copied words without a
    // flush.
    buffer->Flush(0, words.size_bytes());
    return buffer;
}

std::vector<u32> ReadBuffer(const VideoCore::Buffer& buffer) {
    // The counterpart of the flush: it drops stale cached data before the copy. The GPU must be
    // done with the buffer first, so callers finish their scheduler before they read.
    buffer.Invalidate(0, buffer.SizeBytes());
    std::vector<u32> words(buffer.SizeBytes() / 4);
    std::memcpy(words.data(), buffer.MappedData(), buffer.SizeBytes());
    return words;
}

// The dispatch, and its writes made visible to the host.
void RecordDispatch(Scheduler& scheduler, u32 groups) {
    // The command may run later on the recording thread, so the group count is captured by value.
    scheduler.Record([groups](vk::CommandBuffer cmdbuf) {
        cmdbuf.dispatch(groups, 1, 1);
        // Waiting for the GPU to finish does not by itself make shader writes visible to the host;
        // this barrier does, and it has to follow the dispatch in the same command buffer.
        const vk::MemoryBarrier2 to_host{
            .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
            .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eHost,
            .dstAccessMask = vk::AccessFlagBits2::eHostRead,
        };
        cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    });
}

void RecordBindPipeline(Scheduler& scheduler, const Pipeline& pipeline) {
    // The handle is copied out so that the deferred command does not reach back into the pipeline
    // object.
    const vk::Pipeline handle = pipeline.Handle();
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });
}

// Gives each test a clean start: optimizations on, trace counters at zero and a fresh log capture.
// The descriptor arrays live in the fixture because the writes handed to a pipeline point into
// them.
class ComputePipelineTest : public VulkanTest::LoggedDeviceTest {
protected:
    void SetUp() override {
        VelmoraRuntime::Rebind();
        runtime_disabled_optimizations = 0;
        // The creation failure test compares the whole list of counters, so counts from an earlier
        // test would break it.
        RenderTraceReader::Since().Reset();
        StartCapture();
    }
    void TearDown() override {
        runtime_disabled_optimizations = 0;
        EndCapture();
    }

    // One descriptor write per buffer resource, in binding order; `buffer_of` picks the buffer.
    template <typename Pick>
    std::vector<vk::WriteDescriptorSet> Writes(const Shader::Info& info, Pick&& buffer_of) {
        // The array is filled completely before a pointer into it is taken, since push_back may
        // move the elements. The returned writes hold until the next call, which clears the array.
        infos.clear();
        for (const Shader::BufferResource& resource : info.buffers) {
            const VideoCore::Buffer& buffer = buffer_of(resource);
            infos.push_back({.buffer = buffer.Handle(), .offset = 0, .range = buffer.SizeBytes()});
        }
        std::vector<vk::WriteDescriptorSet> writes;
        for (u32 i = 0; i < infos.size(); ++i) {
            writes.push_back({
                .dstBinding = i,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eStorageBuffer,
                .pBufferInfo = &infos[i],
            });
        }
        return writes;
    }

    // Binds and dispatches, spoils the caller's writes and their arrays (a deferred binding
    // must have copied them), then waits.
    void Dispatch(Scheduler& scheduler, const ComputePipeline& pipeline,
                  std::vector<vk::WriteDescriptorSet>& writes, const Shader::PushData& push,
                  u32 groups) {
        RecordBindPipeline(scheduler, pipeline);
        pipeline.BindResources(writes, push);
        RecordDispatch(scheduler, groups);
        // With a recording thread the binding may not have reached the command buffer yet. If it
        // still used the caller's arrays, it would now find null buffers and the output check
        // would fail.
        for (vk::DescriptorBufferInfo& info : infos) {
            info = vk::DescriptorBufferInfo{};
        }
        writes.assign(writes.size(), vk::WriteDescriptorSet{});
        scheduler.Finish();
    }

    Shader::Profile profile = BuildShaderProfile(Device(), 12);
    std::vector<vk::DescriptorBufferInfo> infos;
};

std::vector<u32> Inputs(u32 count, u32 seed) {
    std::vector<u32> values(count);
    for (u32 i = 0; i < count; ++i) {
        // Varies with both index and seed. For i = 3 and seed = 1 it is (111 + 11) % 101 + 3 +
        // 1000 = 1024. The values stay small enough that the sums and products in these tests do
        // not overflow.
        values[i] = (i * 37 + seed * 11) % 101 + i + seed * 1000;
    }
    return values;
}

// The arithmetic kernel of the end-to-end suite: out[i] = in[i] * 3 + 7 and
// out[64 + i] = float(in[i]) * 0.5 + 1.
struct ArithRun {
    // The output starts with a marker value, so a word the shader never wrote fails the check. Its
    // 128 words are 64 integers followed by 64 floats.
    explicit ArithRun(const Shader::Profile& profile)
        : kernel{k_e2e_programs, "arith", UserData(), 64, profile}, input{Inputs(64, 1)},
          in{MakeBuffer(input)}, out{MakeBuffer(std::vector<u32>(128, 0xDEADBEEF))} {}

    // The input descriptor takes words 0 to 3 and the output descriptor words 4 to 7. The sizes
    // match the real buffers: 64 words are 256 bytes and 128 words are 512.
    static std::array<u32, 8> UserData() {
        std::array<u32, 8> ud{};
        const auto in = BufferSharp(0x10000, 256);
        const auto out = BufferSharp(0x20000, 512);
        std::copy(in.begin(), in.end(), ud.begin());
        std::copy(out.begin(), out.end(), ud.begin() + 4);
        return ud;
    }
    // The kernel has one buffer it reads and one it writes, so the written flag is enough to tell
    // them apart, whatever order translation lists them in.
    const VideoCore::Buffer& BufferOf(const Shader::BufferResource& resource) const {
        return resource.is_written ? *out : *in;
    }
    // Call it after the scheduler has finished. Input 0 is 1011, so word 0 must be 3040 and word
    // 64 must be 506.5. The floats can be compared exactly because such small halves have exact
    // representations.
    void Check() const {
        const std::vector<u32> result = ReadBuffer(*out);
        for (u32 i = 0; i < 64; ++i) {
            EXPECT_EQ(result[i], input[i] * 3 + 7) << i;
            EXPECT_EQ(std::bit_cast<f32>(result[64 + i]), static_cast<f32>(input[i]) * 0.5f + 1.0f)
                << i;
        }
    }

    Kernel kernel;
    std::vector<u32> input;
    std::unique_ptr<VideoCore::Buffer> in;
    std::unique_ptr<VideoCore::Buffer> out;
};

// Runs one kernel three ways: through the recording thread, after the switch to direct recording
// on the same scheduler, and on a scheduler that never had a thread. The output is cleared in
// between, so a later run cannot pass on an earlier run's results.
TEST_F(ComputePipelineTest, GuestKernelWithPushDescriptorsThroughChunksAndDirectly) {
    ArithRun run{profile};
    ASSERT_EQ(run.kernel.info.buffers.size(), 2u);
    Scheduler scheduler{Device(), true};
    ASSERT_TRUE(scheduler.HasRecordingThread());
    DescriptorHeap heap{Device(), scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
    ComputePipeline::SerializationSupport sdata;
    const ComputePipeline pipeline{Device(), scheduler, heap, profile, {}, {0x77},
                                   run.kernel.info, run.kernel.module, sdata, false};
    ASSERT_TRUE(pipeline.Handle());
    EXPECT_TRUE(pipeline.UsesPushDescriptors());
    EXPECT_EQ(pipeline.GetDebugString(), "cs_0x000000000000c0de");
    EXPECT_EQ(pipeline.Key().value, 0x77u);

    const Shader::PushData push{};
    auto writes = Writes(run.kernel.info, [&](const auto& r) -> auto& { return run.BufferOf(r); });
    Dispatch(scheduler, pipeline, writes, push, 1);
    run.Check();

    // Chunk recording switched off at run time: the binding drains the thread once, then
    // everything of this scheduler is recorded directly.
    std::fill_n(run.out->MappedData(), run.out->SizeBytes(), u8{0});
    run.out->Flush(0, run.out->SizeBytes());
    runtime_disabled_optimizations = ChunkRecordingOff;
    // Dispatch blanked the previous writes, so they are built anew before each run.
    writes = Writes(run.kernel.info, [&](const auto& r) -> auto& { return run.BufferOf(r); });
    EXPECT_FALSE(scheduler.GetRecorder().IsDirect());
    // Setting the flag changes nothing by itself: the recorder turns direct at the next binding.
    // This call is there to observe that, and Dispatch then binds again before it dispatches.
    pipeline.BindResources(writes, push);
    EXPECT_TRUE(scheduler.GetRecorder().IsDirect());
    Dispatch(scheduler, pipeline, writes, push, 1);
    run.Check();

    // Without a recording thread everything runs at once.
    runtime_disabled_optimizations = 0;
    std::fill_n(run.out->MappedData(), run.out->SizeBytes(), u8{0});
    run.out->Flush(0, run.out->SizeBytes());
    Scheduler direct{Device(), false};
    // The heap is built on its scheduler's semaphore, so the second scheduler gets a heap and a
    // pipeline of its own.
    DescriptorHeap direct_heap{Device(), direct.GetMasterSemaphore(), DescriptorHeapSizes};
    const ComputePipeline direct_pipeline{Device(), direct, direct_heap, profile, {}, {0x77},
                                          run.kernel.info, run.kernel.module, sdata, false};
    writes = Writes(run.kernel.info, [&](const auto& r) -> auto& { return run.BufferOf(r); });
    Dispatch(direct, direct_pipeline, writes, push, 1);
    run.Check();
}

// Forces the descriptor copies across a chunk boundary, and then checks both where they landed and
// that the dispatch still reads the right buffers.
TEST_F(ComputePipelineTest, PushDescriptorCopiesThatDoNotFitOpenANewChunkFirst) {
    ArithRun run{profile};
    Scheduler scheduler{Device(), true};
    DescriptorHeap heap{Device(), scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
    ComputePipeline::SerializationSupport sdata;
    const ComputePipeline pipeline{Device(), scheduler, heap, profile, {}, {1},
                                   run.kernel.info, run.kernel.module, sdata, false};
    RecordBindPipeline(scheduler, pipeline);
    // Fill the chunk until the copies (the two buffers' writes join into one: 64 x 2 + 32 +
    // 2 x 56 bytes) and 1024 bytes of slack no longer fit after the push constants.
    Recorder& recorder = scheduler.GetRecorder();
    // 128 + 32 + 112 + 1024 = 1296 bytes.
    constexpr u64 Needed = 64 * 2 + 32 + 2 * 56 + 1024;
    // Stops with at most 1396 bytes left. The 128 bytes of push constants then take the rest to
    // 1268 or less, below the 1296 needed. The captured padding makes each filler command take at
    // least 96 bytes.
    while (RecordChunk::Size - recorder.CurrentChunkUsed() > Needed + 100) {
        scheduler.Record([pad = std::array<u8, 96>{}](vk::CommandBuffer) { (void)pad; });
    }
    const u64 before = recorder.CurrentChunkUsed();
    const Shader::PushData push{};
    auto writes = Writes(run.kernel.info, [&](const auto& r) -> auto& { return run.BufferOf(r); });
    pipeline.BindResources(writes, push);
    // The push constants stayed in the old chunk; the copies and the command start the new one.
    constexpr u64 WriteBytes = sizeof(vk::WriteDescriptorSet);
    constexpr u64 InfoBytes = sizeof(vk::DescriptorBufferInfo);
    const u64 used = recorder.CurrentChunkUsed();
    // A smaller fill level than before can only mean that a new chunk was opened.
    EXPECT_LT(used, before);
    // The new chunk holds one joined write and two buffer infos, and the 64 bytes of tolerance
    // leave room for the command itself. Two separate writes would need another
    // sizeof(vk::WriteDescriptorSet).
    EXPECT_GE(used, WriteBytes + 2 * InfoBytes);
    EXPECT_LE(used, WriteBytes + 2 * InfoBytes + 64);
    RecordDispatch(scheduler, 1);
    // Spoiled before Finish, as in Dispatch, so a correct result proves that the copies in the
    // chunk were used.
    infos.assign(infos.size(), vk::DescriptorBufferInfo{});
    writes.assign(writes.size(), vk::WriteDescriptorSet{});
    scheduler.Finish();
    run.Check();
}

// With 31 inputs and one output the kernel reaches the push descriptor limit and has to take its
// set from the heap. The inputs are found through a table of descriptors in memory, not directly
// in user data.
TEST_F(ComputePipelineTest, ManyResourcesUsePooledSetsFromTheHeap) {
    constexpr u32 Inputs31 = 31;
    std::vector<std::array<u32, 4>> table;
    std::vector<std::vector<u32>> inputs;
    std::vector<std::unique_ptr<VideoCore::Buffer>> buffers;
    for (u32 k = 0; k < Inputs31; ++k) {
        // The addresses run from 0x100000 to 0x1F00000, below the output's 0x4000000, so each one
        // identifies its buffer.
        table.push_back(BufferSharp(0x100000 * (k + 1), 256));
        inputs.push_back(Inputs(64, k));
        buffers.push_back(MakeBuffer(inputs.back()));
    }
    const auto out = MakeBuffer(std::vector<u32>(64, 0));
    std::array<u32, 8> ud{};
    // Taken after the table is complete, because a push_back could move it. The shader's user data
    // holds this address as two words, low half first.
    const u64 table_address = reinterpret_cast<u64>(table.data());
    ud[0] = static_cast<u32>(table_address);
    ud[1] = static_cast<u32>(table_address >> 32);
    const auto out_sharp = BufferSharp(0x4000000, 256);
    std::copy(out_sharp.begin(), out_sharp.end(), ud.begin() + 4);
    const Kernel kernel{k_pipeline_programs, "sum_table", ud, 64, profile};
    const u32 max_push = Device().GetPushDescriptorProperties().maxPushDescriptors;
    // Using as many buffers as the limit is already enough for a pooled set. On a device with a
    // higher limit the test stops here, as it would not reach the heap path.
    ASSERT_GE(kernel.info.buffers.size(), max_push);

    Scheduler scheduler{Device(), true};
    DescriptorHeap heap{Device(), scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
    ComputePipeline::SerializationSupport sdata;
    const ComputePipeline pipeline{Device(), scheduler, heap, profile, {}, {2},
                                   kernel.info, kernel.module, sdata, false};
    ASSERT_TRUE(pipeline.Handle());
    EXPECT_FALSE(pipeline.UsesPushDescriptors());

    const auto buffer_of = [&](const Shader::BufferResource& r) -> const VideoCore::Buffer& {
        const u64 base = AmdGpu::Buffer::FromWords(r.GetSharp(kernel.info)).base_address();
        // Goes by address, not by position in the resource list: 0x300000 / 0x100000 - 1 is input
        // 2. An address outside the table makes at() throw.
        return base == 0x4000000 ? *out : *buffers.at(base / 0x100000 - 1);
    };
    auto writes = Writes(kernel.info, buffer_of);
    const Shader::PushData push{};
    RecordBindPipeline(scheduler, pipeline);
    pipeline.BindResources(writes, push);
    // Binding stores the set it took into the caller's writes, so it can be read back here. The
    // writes must therefore not be blanked first, as Dispatch would do.
    const vk::DescriptorSet set = writes.front().dstSet;
    EXPECT_TRUE(set);
    for (const vk::WriteDescriptorSet& write : writes) {
        EXPECT_EQ(write.dstSet, set);
    }
    // The heap made one batch for the layout and handed out its first set: the next differs.
    EXPECT_EQ(heap.BatchAllocations(), 1u);
    // Commits a second set of the same layout. Getting a different one shows that the bound set is
    // not handed out again while still in use.
    EXPECT_NE(heap.Commit(pipeline.GetDescSetLayout()), set);
    RecordDispatch(scheduler, 1);
    scheduler.Finish();
    const std::vector<u32> result = ReadBuffer(*out);
    for (u32 i = 0; i < 64; ++i) {
        // The largest input is below 31000, so 31 of them add up far below the range of u32.
        u32 sum = 0;
        for (const auto& input : inputs) {
            sum += input[i];
        }
        EXPECT_EQ(result[i], sum) << i;
    }
}

TEST_F(ComputePipelineTest, ShaderWithoutResourcesGetsAnEmptyPushDescriptorLayout) {
    Scheduler scheduler{Device(), false};
    DescriptorHeap heap{Device(), scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
    const vk::Device device = Device().GetDevice();
    const vk::ShaderModule module = CompileSPV(TestSupport::EmptyComputeSpirv, device);
    Shader::Info info{HwStage::Compute, SwStage::Compute, 0xE, {}};
    ComputePipeline::SerializationSupport sdata;
    {
        // The inner scope destroys the pipeline before its module.
        const ComputePipeline pipeline{Device(), scheduler, heap, profile, {}, {3},
                                       info, module, sdata, true};
        EXPECT_TRUE(pipeline.Handle());
        EXPECT_TRUE(pipeline.UsesPushDescriptors());
        EXPECT_TRUE(pipeline.GetDescSetLayout());
        std::vector<vk::WriteDescriptorSet> writes;
        pipeline.BindResources(writes, Shader::PushData{}); // push constants only
        scheduler.Finish();
    }
    device.destroyShaderModule(module);
}

// The binding commands as the driver would receive them.
struct BindingCalls {
    std::vector<VkShaderStageFlags> push_constants;
    std::vector<VkPipelineBindPoint> push_descriptors;
    std::vector<VkPipelineBindPoint> set_binds;
};
// Global because the Vulkan entry points that fill it have no parameter for user data.
BindingCalls g_calls;

void VKAPI_CALL CapturePushConstants(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags flags,
                                     u32 offset, u32 size, const void*) {
    EXPECT_EQ(offset, 0u);
    // The whole push block is sent from offset 0 each time, also when no descriptor is written.
    EXPECT_EQ(size, 128u);
    g_calls.push_constants.push_back(flags);
}
void VKAPI_CALL CapturePushDescriptors(VkCommandBuffer, VkPipelineBindPoint bind_point,
                                       VkPipelineLayout, u32, u32, const VkWriteDescriptorSet*) {
    g_calls.push_descriptors.push_back(bind_point);
}
void VKAPI_CALL CaptureBindSets(VkCommandBuffer, VkPipelineBindPoint bind_point, VkPipelineLayout,
                                u32, u32, const VkDescriptorSet*, u32, const u32*) {
    g_calls.set_binds.push_back(bind_point);
}

// A pipeline of either kind over one stage, with layouts but no Vulkan pipeline.
class LayoutOnlyPipeline : public Pipeline {
public:
    // The last base argument tells whether the pipeline is a compute one, which decides the stage
    // flags and the bind point. The pipeline keeps a pointer to info, so info must outlive it.
    LayoutOnlyPipeline(Scheduler& scheduler, DescriptorHeap& heap, const Shader::Profile& profile,
                       const Shader::Info& info)
        : Pipeline{Device(), scheduler, heap, profile, {}, info.l_stage == SwStage::Compute} {
        stages[static_cast<u32>(info.l_stage)] = &info;
        // The layout is derived from the stage's resources, so the stage pointer has to be set
        // first.
        BuildDescSetLayout(false);
        const vk::PushConstantRange range{.stageFlags = PushStageFlags(), .size = 128};
        const vk::DescriptorSetLayout set_layout = *desc_layout;
        pipeline_layout = Device()
                              .GetDevice()
                              .createPipelineLayoutUnique({
                                  .setLayoutCount = 1,
                                  .pSetLayouts = &set_layout,
                                  .pushConstantRangeCount = 1,
                                  .pPushConstantRanges = &range,
                              })
                              .value;
    }
};

TEST_F(ComputePipelineTest, BindingUsesTheStageFlagsAndBindPointOfThePipelineKind) {
    // Without a recording thread the commands are issued inside BindResources, while the replaced
    // entries are in place. Deferred ones would run after the table is restored.
    Scheduler scheduler{Device(), false};
    DescriptorHeap heap{Device(), scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
    const auto buffer = MakeBuffer(std::vector<u32>(4, 0));
    struct Case {
        SwStage stage;
        HwStage hw;
        u32 buffers;
        VkShaderStageFlags flags;
        VkPipelineBindPoint bind_point;
        bool push_descriptors;
    };
    // Flag 0x20 is the compute stage and 0x1F the set of graphics stages, which applies to
    // fragment and vertex alike. One buffer fits push descriptors, while 32 go to a pooled set.
    const std::array<Case, 4> cases{{
        {SwStage::Compute, HwStage::Compute, 1, 0x20, VK_PIPELINE_BIND_POINT_COMPUTE, true},
        {SwStage::Fragment, HwStage::Fragment, 1, 0x1F, VK_PIPELINE_BIND_POINT_GRAPHICS, true},
        {SwStage::Compute, HwStage::Compute, 32, 0x20, VK_PIPELINE_BIND_POINT_COMPUTE, false},
        {SwStage::Vertex, HwStage::Vertex, 32, 0x1F, VK_PIPELINE_BIND_POINT_GRAPHICS, false},
    }};
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Copies the whole table, so one assignment undoes the three replacements.
    const auto saved = d;
    for (const Case& c : cases) {
        Shader::Info info{c.hw, c.stage, 5, {}};
        for (u32 i = 0; i < c.buffers; ++i) {
            info.buffers.push_back({});
        }
        const LayoutOnlyPipeline pipeline{scheduler, heap, profile, info};
        EXPECT_EQ(pipeline.UsesPushDescriptors(), c.push_descriptors);
        // The bindings may share one buffer, since the descriptor calls are captured and nothing
        // is dispatched.
        auto writes = Writes(info, [&](const auto&) -> auto& { return *buffer; });
        std::vector<vk::WriteDescriptorSet> none;
        g_calls = {};
        // Replaced only after the layouts have been built, and restored before the next case and
        // before Finish talk to the driver.
        d.vkCmdPushConstants = CapturePushConstants;
        d.vkCmdPushDescriptorSetKHR = CapturePushDescriptors;
        d.vkCmdBindDescriptorSets = CaptureBindSets;
        pipeline.BindResources(none, Shader::PushData{}); // push constants only
        pipeline.BindResources(writes, Shader::PushData{});
        d = saved;
        // Two bindings give two push constant calls but one descriptor call, because the binding
        // without writes sends no descriptors.
        EXPECT_EQ(g_calls.push_constants, std::vector<VkShaderStageFlags>(2, c.flags));
        const std::vector<VkPipelineBindPoint> one{c.bind_point};
        EXPECT_EQ(g_calls.push_descriptors, c.push_descriptors ? one : decltype(one){});
        EXPECT_EQ(g_calls.set_binds, c.push_descriptors ? decltype(one){} : one);
    }
    scheduler.Finish();
}

// vkCreateComputePipelines answering a failure, counted.
u32 g_create_attempts = 0;
VkResult VKAPI_CALL FailingCreate(VkDevice, VkPipelineCache, u32, const VkComputePipelineCreateInfo*,
                                  const VkAllocationCallbacks*, VkPipeline* pipelines) {
    ++g_create_attempts;
    // A failed creation must leave a null handle in the output, and the pipeline reports its state
    // from that.
    pipelines[0] = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// Makes each creation attempt fail and checks that the constructor returns normally, with a layout
// but no handle, so that callers can skip the dispatch.
TEST_F(ComputePipelineTest, CreationThatKeepsFailingLeavesNoHandleAndReportsOnce) {
    Scheduler scheduler{Device(), false};
    DescriptorHeap heap{Device(), scheduler.GetMasterSemaphore(), DescriptorHeapSizes};
    const vk::Device device = Device().GetDevice();
    const vk::ShaderModule module = CompileSPV(TestSupport::EmptyComputeSpirv, device);
    Shader::Info info{HwStage::Compute, SwStage::Compute, 0xBAD, {}};
    ComputePipeline::SerializationSupport sdata;
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    const auto real_create = dispatcher.vkCreateComputePipelines;
    // Only the constructor runs with the failing entry. The real one is put back right after it,
    // before an expectation can end the test early.
    dispatcher.vkCreateComputePipelines = FailingCreate;
    g_create_attempts = 0;
    std::unique_ptr<ComputePipeline> pipeline;
    pipeline = std::make_unique<ComputePipeline>(Device(), scheduler, heap, profile,
                                                 vk::PipelineCache{}, ComputePipelineKey{4}, info,
                                                 module, sdata, false);
    dispatcher.vkCreateComputePipelines = real_create;
    // Eleven calls in all: the first attempt and ten retries. The trace and the log must still
    // show a single failure.
    EXPECT_EQ(g_create_attempts, 11u);
    EXPECT_FALSE(pipeline->Handle());
    EXPECT_TRUE(pipeline->GetLayout());
    const auto& trace = RenderTraceReader::Since();
    // Compares the complete list, so another counter raised on the way would fail the test as
    // well.
    EXPECT_EQ(trace.Counts(), (std::vector<std::pair<RenderTrace::Counter, u64>>{
                                  {RenderTrace::Counter::CsPipeFail, 1}}));
    const auto anomalies = trace.Anomalies();
    ASSERT_EQ(anomalies.size(), 1u);
    EXPECT_EQ(anomalies[0], std::make_pair(RenderTrace::Anomaly::CsCreateFail,
                                           std::string{"cs_0x0000000000000bad "
                                                       "res=ErrorOutOfDeviceMemory"}));
    // The pipeline goes before its module, and both are gone before the log is read, so messages
    // from the teardown would be in it too.
    pipeline.reset();
    device.destroyShaderModule(module);
    const std::string err = Logged();
    ExpectOnce(err, "Failed to create compute pipeline cs_0x0000000000000bad: "
                    "ErrorOutOfDeviceMemory (skipping dispatch)");
    EXPECT_NE(err.find("Render.Vulkan"), std::string::npos) << err;
}

} // namespace
