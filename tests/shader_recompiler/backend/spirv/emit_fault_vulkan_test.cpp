/*
 * Assembles a compute module by hand around get_bda_pointer, runs it over 64 guest pages and
 * checks the returned pointers and the recorded faults. Buffer order ties the parts together:
 * results, page table and fault words are declared on info in the same order in which they are
 * later passed to Run. The module is validated before it reaches the device.
 */
#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "support/compute_program.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using TestSupport::ComputeBuffer;

// Pages are 4096 bytes, so the offset 0x123 stays inside its page.
constexpr u32 PageBits = 12;
// Eight workgroups of eight invocations, one for each page; at one bit per page the faults fill
// two 32-bit words.
constexpr u32 Invocations = 64;

// The resource is value-initialised first, so fields not set here are zero.
BufferResource Resource(BufferType kind, IR::Type types, bool written) {
    BufferResource r{};
    r.buffer_kind = kind;
    r.used_types = static_cast<u32>(types);
    r.is_written = written ? 1 : 0;
    return r;
}

// Invocation n looks up guest page n through get_bda_pointer. Even pages have a device address
// in the page table, odd ones fault: every invocation of a subgroup records its page in the
// same fault word at once, so each bit must survive the others.
TEST(FaultVulkan, MissingPagesAreRecordedWithoutLosingBits) {
    auto& vk = TestSupport::VulkanCompute::Get();
    ASSERT_EQ(vk.Error(), "");
    Info info{HwStage::Compute, SwStage::Compute, 1, {}};
    // The context below is constructed from info, so its flags, loads and buffers are filled in
    // beforehand.
    info.uses_dma = true;
    info.loads[static_cast<size_t>(IR::Attribute::WorkgroupId)] = 1;
    info.loads[static_cast<size_t>(IR::Attribute::LocalInvocationIndex)] = 1;
    // Comes first because the shader stores its results through ctx.buffers[0].
    info.buffers.push_back(Resource(BufferType::Guest, IR::Type::U64, true));
    info.buffers.push_back(Resource(BufferType::BdaPagetable, IR::Type::U64, false));
    info.buffers.push_back(Resource(BufferType::FaultBuffer, IR::Type::U32, true));
    RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
    Profile profile = TestSupport::LavapipeProfile();
    profile.bda_page_bits = PageBits;
    Bindings bindings;
    EmitContext ctx{profile, runtime, info, bindings};

    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                   ctx.TypeFunction(ctx.void_id));
    ctx.AddLabel();
    const Id uint_type = ctx.u32_ids[1];
    const Id group = ctx.OpCompositeExtract(uint_type, ctx.OpLoad(ctx.u32_ids[3], ctx.workgroup_id), 0u);
    const Id local = ctx.OpLoad(uint_type, ctx.local_invocation_index);
    // Gives each invocation its own number from 0 to 63; group 7 with local index 7 is 63. The
    // factor 8 must equal the LocalSize set below. Shifting n leaves the low 12 bits clear, so the
    // OR acts as an addition: page 2 becomes 0x2123.
    const Id n = ctx.OpIAdd(uint_type, ctx.OpIMul(uint_type, group, ctx.ConstU32(8u)), local);
    // Guest address: page n, byte 0x123 within it.
    const Id address = ctx.OpBitwiseOr(
        ctx.u64_id, ctx.OpShiftLeftLogical(ctx.u64_id, ctx.OpUConvert(ctx.u64_id, n), ctx.ConstU32(PageBits)),
        ctx.Constant(ctx.u64_id, u64{0x123}));
    const Id pointer = ctx.OpFunctionCall(ctx.u64_id, ctx.get_bda_pointer, address);
    const auto& out = ctx.buffers[0].u64;
    // Only the pointer value is stored and main never loads through it, so the table can hold
    // made-up addresses.
    ctx.OpStore(ctx.OpAccessChain(out.pointer_type, out.id, ctx.u32_zero_value, n), pointer);
    ctx.OpReturn();
    ctx.OpFunctionEnd();
    ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main",
                      std::span<const Id>(ctx.interfaces.data(), ctx.interfaces.size()));
    ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 8, 1, 1);
    for (const auto cap :
         {spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64,
          spv::Capability::StorageBuffer8BitAccess, spv::Capability::StorageBuffer16BitAccess,
          spv::Capability::PhysicalStorageBufferAddresses}) {
        ctx.AddCapability(cap);
    }
    ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    const auto words = ctx.Assemble();
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);

    // Entries left at zero are the missing pages.
    std::vector<u64> table(Invocations, 0);
    for (u32 page = 0; page < Invocations; page += 2) {
        // Each present page gets a different address, so a lookup of the wrong entry shows up.
        // Page 2 maps to 0x1000020000.
        table[page] = 0x10'0000'0000ULL + page * 0x10000ULL;
    }
    std::array buffers{ComputeBuffer::Zeroed<u64>(Invocations),
                       ComputeBuffer::Of(std::span<const u64>(table)),
                       ComputeBuffer::Zeroed<u32>(Invocations / 32)};
    ASSERT_EQ(vk.Run(words, buffers, {}, Invocations / 8), "");
    const auto results = buffers[0].As<u64>();
    for (u32 page = 0; page < Invocations; ++page) {
        // A faulting page must return plain 0, without the page offset added. Page 2 returns
        // 0x1000020123.
        EXPECT_EQ(results[page], page % 2 == 0 ? table[page] + 0x123 : 0) << page;
    }
    const auto faults = buffers[2].As<u32>();
    // Bit n % 32 of word n / 32 stands for page n. With the odd pages missing, every second bit
    // from bit 1 up is set, which is 0xAAAAAAAA in both words.
    EXPECT_EQ(faults[0], 0xAAAAAAAAu);
    EXPECT_EQ(faults[1], 0xAAAAAAAAu);
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
