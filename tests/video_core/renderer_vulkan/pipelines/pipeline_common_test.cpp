/*
 * Checks the bookkeeping behind Vulkan pipelines with plain values and no device: stage bits, the
 * wave-64 rule, creation retries, descriptor bindings and writes, vertex inputs, shader names and
 * wave-size reports. Each test builds its inputs by hand, calls the function under test and
 * compares the result with literals written out beside it. Image packs descriptors for the layout
 * test, while VertexSharp and VertexFixture build a vertex buffer table in memory that the vertex
 * input tests read back through user data. State is local to each test, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipelines/vk_wave_stats.h"

namespace {

using namespace Vulkan;
using Shader::HwStage;
using Shader::SwStage;
using Stage = vk::ShaderStageFlagBits;

TEST(PipelineStages, LogicalStagesMapToVulkanStageBits) {
    // The bits are written as raw numbers, not as Stage names, so the table checks the mapping
    // against the values Vulkan defines and cannot repeat a mix-up of enumerators.
    const std::array<std::pair<SwStage, u32>, 6> cases{{
        {SwStage::Fragment, 0x10},
        {SwStage::TessellationControl, 0x2},
        {SwStage::TessellationEval, 0x4},
        {SwStage::Vertex, 0x1},
        {SwStage::Geometry, 0x8},
        {SwStage::Compute, 0x20},
    }};
    for (const auto& [stage, bit] : cases) {
        EXPECT_EQ(static_cast<u32>(LogicalStageToStageBit(stage)), bit)
            << static_cast<u32>(stage);
    }
}

TEST(PipelineStages, Wave64IsRequiredOnlyWhereTheDeviceAllowsItForTheStage) {
    const vk::ShaderStageFlags compute_only = Stage::eCompute;
    // 0x3F is the union of the six bits from vertex (0x1) to compute (0x20).
    const vk::ShaderStageFlags all = vk::ShaderStageFlags{0x3F};
    struct Case {
        const char* name;
        SubgroupSizeControl control;
        Stage stage;
        bool expected;
    };
    // The control fields are the feature flag, the minimum and maximum subgroup size, and the
    // stages that may require a size. Wave 64 is required when the flag is set, 64 lies within
    // minimum..maximum and the stage is in the mask. Each false row breaks one or more of these:
    // 32..32 ends too low, 128..128 starts too high, and 32..64 with a compute-only mask still
    // refuses vertex.
    const std::array<Case, 9> cases{{
        {"compute, all allowed", {true, 8, 64, all}, Stage::eCompute, true},
        {"fragment, all allowed", {true, 8, 64, all}, Stage::eFragment, true},
        {"compute, compute-only mask", {true, 32, 64, compute_only}, Stage::eCompute, true},
        {"vertex outside the mask", {true, 32, 64, compute_only}, Stage::eVertex, false},
        {"fragment outside the mask", {true, 32, 64, compute_only}, Stage::eFragment, false},
        {"no feature", {false, 32, 64, all}, Stage::eCompute, false},
        {"maximum 32", {true, 32, 32, all}, Stage::eCompute, false},
        {"lavapipe: 8 wide", {true, 8, 8, compute_only}, Stage::eCompute, false},
        {"minimum above 64", {true, 128, 128, all}, Stage::eCompute, false},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(RequiresWave64(c.control, c.stage), c.expected) << c.name;
    }
}

TEST(PipelineCreation, KeepsFailingForElevenAttemptsTheCacheGoingToTheFirstSix) {
    // A made-up non-null handle: the callbacks below just record it, so it only has to differ from
    // the null handle that later attempts receive.
    const auto cache = vk::PipelineCache{reinterpret_cast<VkPipelineCache>(0x1234)};
    std::vector<vk::PipelineCache> caches;
    u32 sleeps = 0;
    const vk::Result result = CreatePipelineWithRetries(
        cache,
        [&](vk::PipelineCache c) {
            caches.push_back(c);
            return vk::Result::eErrorOutOfDeviceMemory;
        },
        [&] { ++sleeps; });
    EXPECT_EQ(result, vk::Result::eErrorOutOfDeviceMemory);
    ASSERT_EQ(caches.size(), 11u);
    // Attempts 0 to 5 must carry the cache and attempts 6 to 10 the null handle, so a failure tied
    // to the cache still leaves five tries without it.
    for (size_t i = 0; i < caches.size(); ++i) {
        EXPECT_EQ(caches[i], i < 6 ? cache : vk::PipelineCache{}) << i;
    }
    // Sleeps fall between attempts: eleven attempts have ten gaps, and there is no wait after the
    // last failure, when nothing is left to retry.
    EXPECT_EQ(sleeps, 10u);

    u32 attempts = 0;
    sleeps = 0;
    // Success ends the loop at once. The callback fails on calls 1 and 2 and succeeds on call 3,
    // which gives three attempts and two sleeps. The error here differs from the one above, so
    // retrying is not tied to one result code.
    EXPECT_EQ(CreatePipelineWithRetries(
                  cache,
                  [&](vk::PipelineCache) {
                      return ++attempts == 3 ? vk::Result::eSuccess
                                             : vk::Result::eErrorInitializationFailed;
                  },
                  [&] { ++sleeps; }),
              vk::Result::eSuccess);
    EXPECT_EQ(attempts, 3u);
    EXPECT_EQ(sleeps, 2u);
}

// A 2D image descriptor with levels base..last.
Shader::ImageResource Image(u32 base_level, u32 last_level, bool per_mip, bool written) {
    Shader::ImageResource image{};
    image.descriptor_words[1] = 10u << 20; // 8_8_8_8
    // Packs the image type (9, 2D) at bit 28, the last level at bit 16 and the base level at bit
    // 12; levels 2..5 give 0x90052000. The literal 9 must be unsigned, since shifted by 28 it does
    // not fit a signed int.
    image.descriptor_words[3] = 9u << 28 | last_level << 16 | base_level << 12;
    image.mip_mode = per_mip ? 1 : 0;
    image.is_written = written;
    return image;
}

// One counter runs through the stages in SwStage order, and within a stage through buffers, images
// and samplers. A binding advances it by its descriptor count, not by one: the per-mip image over
// levels 2..5 sits at 2 with four descriptors, so the sampler after it gets 6 and the vertex stage
// starts at 7.
TEST(DescriptorLayout, BindingsFollowTheBackendsNumberingAcrossStages) {
    Shader::Info fragment{HwStage::Fragment, SwStage::Fragment, 1, {}};
    fragment.buffers.push_back({});
    fragment.buffers.push_back({});
    fragment.images.push_back(Image(2, 5, true, false));
    fragment.samplers.push_back({});
    Shader::Info vertex{HwStage::Vertex, SwStage::Vertex, 2, {}};
    vertex.buffers.push_back({});
    vertex.images.push_back(Image(3, 1, true, true)); // base above last: one level
    // Eight levels but not per mip, so one descriptor covers them all; not written, so it is a
    // sampled image where the one before it is a storage image.
    vertex.images.push_back(Image(0, 7, false, false));
    std::array<const Shader::Info*, Shader::MaxStageTypes> stages{};
    stages[static_cast<u32>(SwStage::Fragment)] = &fragment;
    stages[static_cast<u32>(SwStage::Vertex)] = &vertex;

    struct Expected {
        u32 binding;
        vk::DescriptorType type;
        u32 count;
        Stage stage;
    };
    const std::vector<Expected> expected{
        {0, vk::DescriptorType::eStorageBuffer, 1, Stage::eFragment},
        {1, vk::DescriptorType::eStorageBuffer, 1, Stage::eFragment},
        {2, vk::DescriptorType::eSampledImage, 4, Stage::eFragment},
        {6, vk::DescriptorType::eSampler, 1, Stage::eFragment},
        {7, vk::DescriptorType::eStorageBuffer, 1, Stage::eVertex},
        {8, vk::DescriptorType::eStorageImage, 1, Stage::eVertex},
        {9, vk::DescriptorType::eSampledImage, 1, Stage::eVertex},
    };
    const DescSetBindings bindings = BuildDescSetBindings(stages);
    ASSERT_EQ(bindings.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bindings[i].binding, expected[i].binding) << i;
        EXPECT_EQ(bindings[i].descriptorType, expected[i].type) << i;
        EXPECT_EQ(bindings[i].descriptorCount, expected[i].count) << i;
        EXPECT_EQ(bindings[i].stageFlags, vk::ShaderStageFlags{expected[i].stage}) << i;
        EXPECT_EQ(bindings[i].pImmutableSamplers, nullptr) << i;
    }

    // Push descriptors only strictly below the device's limit.
    EXPECT_TRUE(FitsPushDescriptors(0, 32));
    EXPECT_TRUE(FitsPushDescriptors(31, 32));
    EXPECT_FALSE(FitsPushDescriptors(32, 32));
    EXPECT_FALSE(FitsPushDescriptors(40, 32));
}

// Single-descriptor writes run on into the next binding where the layout lets a write do so
// (one type, one stage, one descriptor each) and their descriptor arrays follow each other.
TEST(DescriptorLayout, RunsOfSingleDescriptorWritesBecomeOneWrite) {
    using Type = vk::DescriptorType;
    const auto binding = [](u32 number, Type type, u32 count, Stage stage) {
        return vk::DescriptorSetLayoutBinding{
            .binding = number, .descriptorType = type, .descriptorCount = count,
            .stageFlags = stage};
    };
    // The numbers jump from 5 to 8 because binding 5 holds three descriptors. This also makes
    // binding number and list position differ for the samplers, so a mask built from positions
    // would fail below.
    const std::vector<vk::DescriptorSetLayoutBinding> layout{
        binding(0, Type::eStorageBuffer, 1, Stage::eVertex),
        binding(1, Type::eStorageBuffer, 1, Stage::eVertex),
        binding(2, Type::eStorageBuffer, 1, Stage::eFragment), // another stage
        binding(3, Type::eSampledImage, 1, Stage::eFragment),
        binding(4, Type::eSampledImage, 1, Stage::eFragment),
        binding(5, Type::eSampledImage, 3, Stage::eFragment), // one per level
        binding(8, Type::eSampler, 1, Stage::eFragment),
        binding(9, Type::eSampler, 1, Stage::eFragment),
        binding(10, Type::eSampler, 1, Stage::eFragment),
    };
    const u64 joinable = JoinableBindings(layout);
    // Bit n says that a write to binding n may run on into the next binding. Bit 1 is clear
    // because 2 has another stage, bit 2 because 3 has another type, bits 4 and 5 because 5 holds
    // three descriptors, and bit 10 because nothing follows.
    EXPECT_EQ(joinable, u64{1} << 0 | u64{1} << 3 | u64{1} << 8 | u64{1} << 9);

    std::array<vk::DescriptorBufferInfo, 3> buffers{};
    // Nine entries although eight are written: entry 7 is left out so that the arrays of bindings
    // 9 and 10 are not adjacent.
    std::array<vk::DescriptorImageInfo, 9> images{};
    const auto write = [](u32 number, Type type, u32 count, const vk::DescriptorBufferInfo* buffer,
                          const vk::DescriptorImageInfo* image) {
        return vk::WriteDescriptorSet{.dstBinding = number, .descriptorCount = count,
                                      .descriptorType = type, .pImageInfo = image,
                                      .pBufferInfo = buffer};
    };
    const std::vector<vk::WriteDescriptorSet> writes{
        write(0, Type::eStorageBuffer, 1, &buffers[0], nullptr),
        write(1, Type::eStorageBuffer, 1, &buffers[1], nullptr),
        write(2, Type::eStorageBuffer, 1, &buffers[2], nullptr),
        write(3, Type::eSampledImage, 1, nullptr, &images[0]),
        write(4, Type::eSampledImage, 1, nullptr, &images[1]),
        write(5, Type::eSampledImage, 3, nullptr, &images[2]),
        write(8, Type::eSampler, 1, nullptr, &images[5]),
        write(9, Type::eSampler, 1, nullptr, &images[6]),
        write(10, Type::eSampler, 1, nullptr, &images[8]), // its array does not follow
    };
    struct Expected {
        u32 binding;
        u32 count;
        const void* array;
    };
    // Joining needs both conditions. Buffers 1 and 2 are adjacent in memory, yet the mask keeps
    // binding 2 apart; the mask allows 9 to join 10, yet the gap in the array keeps 10 apart. A
    // joined write keeps the first binding and array and adds up the counts.
    const std::vector<Expected> expected{
        {0, 2, &buffers[0]}, {2, 1, &buffers[2]}, {3, 2, &images[0]},
        {5, 3, &images[2]},  {8, 2, &images[5]},  {10, 1, &images[8]},
    };
    JoinedWrites joined;
    JoinWrites(writes, joinable, joined);
    ASSERT_EQ(joined.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const vk::WriteDescriptorSet& got = joined[i];
        EXPECT_EQ(got.dstBinding, expected[i].binding) << i;
        EXPECT_EQ(got.descriptorCount, expected[i].count) << i;
        const void* array = got.pBufferInfo != nullptr ? static_cast<const void*>(got.pBufferInfo)
                                                       : got.pImageInfo;
        EXPECT_EQ(array, expected[i].array) << i;
    }

    // Nothing is joined where the layout allows no run.
    JoinWrites(writes, 0, joined);
    // The same output list is passed again, so this also shows that its six earlier entries are
    // replaced: appending would give 15, not 9.
    EXPECT_EQ(joined.size(), writes.size());
}

// A V# of the given formats and stride.
std::array<u32, 4> VertexSharp(u32 data_format, u32 num_format, u32 stride) {
    // The words are the base address, the stride from bit 16, the record count, and the formats
    // with the data format from bit 15 and the number format from bit 12. Formats 10 and 0 with
    // stride 4 give 0x1000, 0x40000, 64, 0x50000.
    return {0x1000, stride << 16, 64, data_format << 15 | num_format << 12};
}

// Owns a table of V#s and the user data pointing at it. The pointer is the address of the storage
// of sharps, so that vector must not grow or be reassigned after construction, and a copied
// fixture would still point at the original's table.
struct VertexFixture {
    explicit VertexFixture(std::vector<std::array<u32, 4>> sharps_) : sharps{std::move(sharps_)} {
        const u64 table = reinterpret_cast<u64>(sharps.data());
        // The 64-bit table address takes two user data words, low half first. They are filled
        // before info is built from user_data, so info sees the finished pointer.
        user_data[2] = static_cast<u32>(table);
        user_data[3] = static_cast<u32>(table >> 32);
        info = Shader::Info{HwStage::Vertex, SwStage::Vertex, 3, user_data};
    }
    void Add(u8 index, u8 kind) {
        // The slot is the number of attributes so far, so the nth call refers to the nth V#. Each
        // V# is four words, so slot 3 gets offset 12; the 2 in the entry is the user data index
        // where the table pointer starts. The offset is a u8 and would wrap from slot 64 on.
        const u8 slot = static_cast<u8>(fetch.attributes.size());
        fetch.attributes.push_back({index, 0, 4, 2, static_cast<u8>(4 * slot), kind, 0, 0, 0});
    }

    std::vector<std::array<u32, 4>> sharps;
    std::array<u32, 16> user_data{};
    Shader::Info info;
    Shader::Gcn::FetchShaderData fetch;
};

TEST(VertexInputs, FormatsStridesRatesAndDivisorsInBothForms) {
    struct Case {
        u32 data_format;
        u32 num_format;
        u8 kind;
        vk::Format format;
        u32 divisor; // 0: per vertex
    };
    const std::vector<Case> cases{
        {10, 0, 0, vk::Format::eR8G8B8A8Unorm, 0},
        {1, 7, 0, vk::Format::eR8Uint, 0},                       // 8-bit float read as uint
        {11, 0, 1, vk::Format::eR32G32Uint, 7},                  // 32-bit unorm read as uint
        {7, 7, 2, vk::Format::eR32Uint, 9},                      // 11_11_10: the word, unpacked
        {8, 0, 3, vk::Format::eR32Uint, 1},                      // 10_10_10_2 likewise
        {6, 7, 0, vk::Format::eB10G11R11UfloatPack32, 0},        // 10_11_11 as it is
        {9, 0, 0, vk::Format::eA2B10G10R10UnormPack32, 0},       // 2_10_10_10 as it is
        {14, 2, 0, vk::Format::eR32G32B32A32Uint, 0},            // uscaled
        {14, 3, 0, vk::Format::eR32G32B32A32Sint, 0},            // sscaled
        {5, 6, 0, vk::Format::eR16G16Sint, 0},                   // snorm-nz
    };
    std::vector<std::array<u32, 4>> sharps;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Every case gets its own stride, 4, 8, 12 and so on, so an attribute paired with the
        // wrong V# shows up as a stride mismatch.
        sharps.push_back(VertexSharp(cases[i].data_format, cases[i].num_format, 4 * (u32(i) + 1)));
    }
    VertexFixture f{sharps};
    for (size_t i = 0; i < cases.size(); ++i) {
        // Indices start at 2, so locations and bindings must come from the attribute's index and
        // not from its place in the list.
        f.Add(static_cast<u8>(i + 2), cases[i].kind);
    }

    VertexInputList<vk::VertexInputAttributeDescription> attributes;
    VertexInputList<vk::VertexInputBindingDescription> bindings;
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> buffers;
    // The last two arguments are the step rates: kind 1 takes the first as its divisor (7), kind 2
    // the second (9), kind 3 steps once per instance, and kind 0 is per vertex.
    ASSERT_TRUE(GetVertexInputs(f.info, f.fetch, attributes, bindings, divisors, buffers, 7, 9));
    VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes2;
    VertexInputList<vk::VertexInputBindingDescription2EXT> bindings2;
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> unused;
    VertexInputList<AmdGpu::Buffer> buffers2;
    ASSERT_TRUE(
        GetVertexInputs(f.info, f.fetch, attributes2, bindings2, unused, buffers2, 7, 9));
    ASSERT_EQ(attributes.size(), cases.size());
    ASSERT_EQ(attributes2.size(), cases.size());
    // The second form carries the divisor inside each binding description, so the separate list
    // stays empty.
    EXPECT_TRUE(unused.empty());
    std::vector<vk::VertexInputBindingDivisorDescriptionEXT> expected_divisors;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const u32 index = static_cast<u32>(i + 2);
        const u32 stride = 4 * static_cast<u32>(i + 1);
        const auto rate = c.divisor ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        EXPECT_EQ(attributes[i].location, index);
        EXPECT_EQ(attributes[i].binding, index);
        EXPECT_EQ(attributes[i].format, c.format) << i;
        EXPECT_EQ(attributes[i].offset, 0u);
        EXPECT_EQ(bindings[i].binding, index);
        EXPECT_EQ(bindings[i].stride, stride);
        EXPECT_EQ(bindings[i].inputRate, rate) << i;
        EXPECT_EQ(attributes2[i].location, index);
        EXPECT_EQ(attributes2[i].format, c.format) << i;
        EXPECT_EQ(bindings2[i].stride, stride);
        EXPECT_EQ(bindings2[i].inputRate, rate) << i;
        // A per-vertex binding must hold divisor 1 here, not 0, whereas the first form simply has
        // no divisor entry for it.
        EXPECT_EQ(bindings2[i].divisor, c.divisor ? c.divisor : 1) << i;
        EXPECT_EQ(buffers[i], AmdGpu::Buffer::FromWords(sharps[i])) << i;
        if (c.divisor) {
            expected_divisors.push_back({index, c.divisor});
        }
    }
    // Just the three instance-rate cases are listed, in attribute order: {4, 7}, {5, 9}, {6, 1}.
    // Kind 3 is listed even though its divisor is 1.
    EXPECT_EQ(std::vector(divisors.begin(), divisors.end()), expected_divisors);
}

TEST(VertexInputs, MoreThan32AttributesOrAnUnknownFormatAreRefused) {
    const std::vector<std::array<u32, 4>> sharps(33, VertexSharp(10, 0, 16));
    VertexFixture f{sharps};
    for (u8 i = 0; i < 33; ++i) {
        f.Add(i, 0);
    }
    VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes;
    VertexInputList<vk::VertexInputBindingDescription2EXT> bindings;
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> buffers;
    EXPECT_FALSE(GetVertexInputs(f.info, f.fetch, attributes, bindings, divisors, buffers, 1, 1));
    EXPECT_TRUE(attributes.empty() && bindings.empty() && buffers.empty());

    // Dropping the last attribute leaves exactly 32, the largest count accepted. The table still
    // holds 33 V#s, so the limit concerns the attributes used, not the table.
    f.fetch.attributes.resize(32);
    EXPECT_TRUE(GetVertexInputs(f.info, f.fetch, attributes, bindings, divisors, buffers, 1, 1));
    EXPECT_EQ(attributes.size(), 32u);

    // The valid V# comes first, so the refusal happens after one good attribute, and the lists
    // must still come back empty rather than half filled.
    VertexFixture bad{{VertexSharp(10, 0, 16), VertexSharp(15, 0, 16)}}; // data format 15
    bad.Add(0, 0);
    bad.Add(1, 0);
    // The accepted call above left 32 entries; they are removed so that the final check speaks for
    // the refused call alone.
    attributes.clear();
    bindings.clear();
    buffers.clear();
    EXPECT_FALSE(
        GetVertexInputs(bad.info, bad.fetch, attributes, bindings, divisors, buffers, 1, 1));
    EXPECT_TRUE(attributes.empty() && bindings.empty() && buffers.empty());
}

TEST(ShaderNames, StageHashAndPermutation) {
    // The hash is padded to 16 lowercase hex digits, and the permutation suffix appears only when
    // one is passed.
    EXPECT_EQ(PipelineCache::GetShaderName(HwStage::Vertex, 0xabc, 2), "vs_0x0000000000000abc_2");
    EXPECT_EQ(PipelineCache::GetShaderName(HwStage::Vertex, 0xabc), "vs_0x0000000000000abc");
    EXPECT_EQ(PipelineCache::GetShaderName(HwStage::Compute, 0xFEDCBA9876543210),
              "cs_0xfedcba9876543210");
}

TEST(WaveSizes, SummaryInKeyThenSizeOrder) {
    WaveSizeHistogram histogram;
    EXPECT_EQ(histogram.Summary(), "");
    // Add returns true the first time a key and size pair is seen and false for repeats, which
    // still count: three calls for the compute key at 32 give x3.
    EXPECT_TRUE(histogram.Add("{ Fragment }", 64));
    EXPECT_TRUE(histogram.Add("{ Compute }/vgpr24", 32));
    EXPECT_FALSE(histogram.Add("{ Compute }/vgpr24", 32));
    EXPECT_FALSE(histogram.Add("{ Compute }/vgpr24", 32));
    EXPECT_EQ(histogram.Summary(), "{ Compute }/vgpr24@32 x3, { Fragment }@64 x1");
    // A known key with a new size is a new entry. It is added last but listed before 32, as sizes
    // are ordered within a key.
    EXPECT_TRUE(histogram.Add("{ Compute }/vgpr24", 16));
    EXPECT_EQ(histogram.Summary(),
              "{ Compute }/vgpr24@16 x1, { Compute }/vgpr24@32 x3, { Fragment }@64 x1");
}

TEST(WaveSizes, DumpFileNames) {
    struct Case {
        const char* key;
        std::optional<u32> vgprs;
        u32 index;
        u32 wave;
        const char* expected;
    };
    // The braces go, " | " becomes "_", and everything from the first slash is cut, so
    // "/vgpr24/vgpr9" leaves no trace. The vgpr part comes from the optional count instead, with
    // NA when it is absent; an empty stage set leaves the name starting with "_". The index and
    // wave size follow.
    const std::array<Case, 4> cases{{
        {"{ Vertex | Fragment }/vgpr32", 32, 1, 32, "Vertex_Fragment_vgpr32_1_32.txt"},
        {"{}", std::nullopt, 2, 64, "_vgprNA_2_64.txt"},
        {"{ Compute }", std::nullopt, 3, 8, "Compute_vgprNA_3_8.txt"},
        {"{ Compute }/vgpr24/vgpr9", 24, 1, 64, "Compute_vgpr24_1_64.txt"},
    }};
    for (const Case& c : cases) {
        EXPECT_EQ(WaveDumpFileName(c.key, c.vgprs, c.index, c.wave), c.expected) << c.key;
    }
}

} // namespace
