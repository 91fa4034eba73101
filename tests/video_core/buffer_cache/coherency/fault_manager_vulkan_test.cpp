/*
 * Drives the fault manager's pass on a Vulkan device and checks what it leaves in the slots, the
 * ranges and the cache's backings. Fault bits are set by a recorded copy or by a small compute
 * shader; a pass then lists the faulted pages in a download slot, and a later parse of that slot
 * makes them resident. Recording a pass moves on to the next slot, so a test notes the current
 * slot first. Nothing is parsed until the GPU work is finished and the pending operations run,
 * which is what Settle does.
 */
#include <array>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "tests/support/guest_buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace {

using VideoCore::Buffer;
using VideoCore::FaultManager;
using Ranges = std::vector<std::pair<VAddr, VAddr>>;

// A buffer cache with direct memory access: its fault manager, and shaders that reach guest
// memory through the page table.
class FaultManagerTest : public TestSupport::GuestBufferCache {
protected:
    void SetUp() override {
        GuestBufferCache::SetUp();
        Make(1, 0x40000, true);
        manager = cache->GetFaultManager();
        ASSERT_NE(manager, nullptr);
        page = cache->PageSize();
        // Rounds base up to a page boundary, so that Page(i) is aligned even where the mapping is
        // not. With a page of 0x4000, a base of 0x12345 gives 0x14000, and an aligned base stays
        // as it is.
        first_page = (base + page - 1) / page * page;
    }

    // Sets the pages' fault bits with a recorded copy, as a shader would have.
    void SetFaults(const std::vector<VAddr>& addresses) {
        // Each page has one bit, 32 to a word: page number 70 is bit 6 of word 2. Bits of the same
        // word are gathered first, because two copies to one word would leave just the bit of the
        // later one. The copy replaces whole words, so other bits in them are cleared.
        std::map<u64, u32> words;
        for (const VAddr address : addresses) {
            const u64 index = address / page;
            words[index / 32] |= 1u << (index % 32);
        }
        // Vulkan allows neither a buffer of size zero nor a copy without regions.
        if (words.empty()) {
            return;
        }
        Buffer host{VulkanTest::Device(), 0, words.size() * 4,
                    VideoCore::MemoryType::HostUncached, "faults"};
        std::vector<vk::BufferCopy> copies;
        for (const auto& [index, bits] : words) {
            std::memcpy(host.MappedData() + copies.size() * 4, &bits, 4);
            // The words are packed in the host buffer but scattered in the fault buffer. The size
            // is read before the push, so the third word is copied from byte 8 to byte index * 4.
            copies.push_back({copies.size() * 4, index * 4, 4});
        }
        host.Flush(0, host.SizeBytes());
        runtime.CopyBuffer(&host, &manager->GetFaultBuffer(), copies);
        // The copy reads from host, which goes away when this method returns.
        scheduler.Finish();
    }
    // Waits for the passes recorded so far and runs their parses.
    void Settle() {
        // A parse reads what the GPU wrote to the download buffer, so the work has to be done
        // before the pending operations run.
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }
    // The first word of a slot is the number of pages the pass found. The range is invalidated so
    // that the host sees the GPU's write and not an old cached value.
    u32 SlotCount(u32 slot) const {
        const Buffer& download = manager->GetDownloadBuffer();
        download.Invalidate(slot * FaultManager::SlotSize, 4);
        u32 count = 0;
        std::memcpy(&count, download.MappedData() + slot * FaultManager::SlotSize, 4);
        return count;
    }
    // The ranges the last parse obtained, in the order it obtained them.
    Ranges Obtained() const {
        Ranges ranges;
        manager->FaultRanges().ForEach(
            [&](VAddr start, VAddr end) { ranges.emplace_back(start, end); });
        return ranges;
    }
    // Backings are held as page numbers, with end one past the last page, so an address is turned
    // into its page number before the comparison.
    bool Resident(VAddr address) const {
        const u64 index = address / page;
        for (const auto& backing : cache->Backings().Items()) {
            if (backing.first <= index && index < backing.end) {
                return true;
            }
        }
        return false;
    }
    VAddr Page(u64 i) const {
        return first_page + i * page;
    }

    FaultManager* manager = nullptr;
    u64 page = 0;
    VAddr first_page = 0;
};

TEST_F(FaultManagerTest, PassListsTheFaultedPagesAndTheParseObtainsThem) {
    // One bit for each page of a 40-bit address space: pages of 16 KiB would give 2^26 bits, which
    // is 8 MiB.
    EXPECT_EQ(manager->GetFaultBuffer().SizeBytes(), (u64{1} << 40) / page / 8);
    struct Case {
        const char* name;
        std::vector<VAddr> faults;
        Ranges obtained;
    };
    // Faults are given in descending order and expected back ascending. Neighbours are joined, so
    // pages 5 and 6 become one range that ends where page 7 starts, while pages 2 and 900 stay
    // apart.
    const std::vector<Case> cases{
        {"none", {}, {}},
        {"two adjacent pages", {Page(6), Page(5)}, {{Page(5), Page(7)}}},
        {"far apart, ascending", {Page(900), Page(2)}, {{Page(2), Page(3)}, {Page(900), Page(901)}}},
    };
    for (const Case& c : cases) {
        SetFaults(c.faults);
        const u32 slot = manager->CurrentSlot();
        manager->ProcessFaultBuffer();
        Settle();
        EXPECT_EQ(SlotCount(slot), c.faults.size()) << c.name;
        // A tick of zero means that no parse is outstanding for the slot.
        EXPECT_EQ(manager->SlotTick(slot), 0u) << c.name;
        // Each case expects its own ranges alone, so a parse has to drop those of the parse before
        // it.
        EXPECT_EQ(Obtained(), c.obtained) << c.name;
        for (const VAddr address : c.faults) {
            EXPECT_TRUE(Resident(address)) << c.name;
        }
    }
    // The parser cleared the bits it read: the next pass finds none.
    const u32 slot = manager->CurrentSlot();
    manager->ProcessFaultBuffer();
    Settle();
    EXPECT_EQ(SlotCount(slot), 0u);
    EXPECT_TRUE(Obtained().empty());
}

// Faults 77 pages more than a slot can list. The count word then exceeds the number of entries, so
// the parse has to cap it at 1023 instead of reading on past the slot's end.
TEST_F(FaultManagerTest, ASlotHoldsAtMost1023Pages) {
    std::vector<VAddr> faults;
    for (u64 i = 0; i < 1100; ++i) {
        faults.push_back(Page(i));
    }
    SetFaults(faults);
    const u32 slot = manager->CurrentSlot();
    manager->ProcessFaultBuffer();
    Settle();
    // Each invocation that finds the slot full still counts once before it stops.
    EXPECT_GT(SlotCount(slot), 1023u);
    // Which 1023 of the pages got a place is left open: the test checks that the ranges start on
    // page boundaries and that their lengths add up.
    u64 obtained = 0;
    for (const auto& [start, end] : Obtained()) {
        EXPECT_EQ(start % page, 0u);
        obtained += end - start;
    }
    EXPECT_EQ(obtained, 1023 * page);
}

TEST_F(FaultManagerTest, NinthPassWaitsAndParsesSlotZeroFirst) {
    SetFaults({Page(3)});
    for (u32 i = 0; i < FaultManager::NumSlots; ++i) {
        manager->ProcessFaultBuffer(); // all in the tick that is not submitted yet
    }
    // All the passes were recorded without a submit, so the slots carry the same nonzero tick and
    // the slot index has wrapped round to 0. No parse has run, which is why the page is not
    // resident yet.
    const u64 tick = manager->SlotTick(0);
    EXPECT_NE(tick, 0u);
    for (u32 i = 1; i < FaultManager::NumSlots; ++i) {
        EXPECT_EQ(manager->SlotTick(i), tick);
    }
    EXPECT_EQ(manager->CurrentSlot(), 0u);
    EXPECT_FALSE(Resident(Page(3)));

    // One pass more than there are slots: slot 0 still waits for its parse, so this call has to
    // finish the shared tick first. The parses of the other slots hang on the same tick and run
    // with it, which sets their ticks to zero; slot 0 is then taken again under a later tick.
    manager->ProcessFaultBuffer();
    EXPECT_TRUE(Resident(Page(3))); // slot 0's parse ran before the slot was reused
    EXPECT_GT(manager->SlotTick(0), tick);
    for (u32 i = 1; i < FaultManager::NumSlots; ++i) {
        EXPECT_EQ(manager->SlotTick(i), 0u);
    }
    EXPECT_EQ(manager->CurrentSlot(), 1u);
    Settle();
}

// A compute shader that reads one guest word as translated shaders do: through the page table,
// setting the page's fault bit when it is not GPU-resident (and reading 0).
class GuestWordReader {
public:
    // Emits the module through the recompiler's own context, so the read function called here is
    // the one it gives to translated shaders. The address is built in as a constant, so a reader
    // serves one address.
    GuestWordReader(const Vulkan::Instance& instance, VAddr address, u32 page_bits)
        : device{instance.GetDevice()} {
        using namespace Shader;
        using namespace Shader::Backend::SPIRV;
        Info info{HwStage::Compute, SwStage::Compute, 1, {}};
        // The context declares its buffers and its read function from these settings when it is
        // constructed, so they have to be complete before that.
        info.uses_dma = true;
        info.readconst_types = 2;
        const auto resource = [](BufferType kind, IR::Type types, bool written) {
            BufferResource r{};
            r.buffer_kind = kind;
            r.used_types = static_cast<u32>(types);
            r.is_written = written ? 1 : 0;
            return r;
        };
        // The order fixes the binding numbers: 0 is the result, 1 the page table and 2 the fault
        // buffer. Run fills its descriptors in the same order, and the store below relies on
        // buffers[0] being the result.
        info.buffers.push_back(resource(BufferType::Guest, IR::Type::U32, true));
        info.buffers.push_back(resource(BufferType::BdaPagetable, IR::Type::U64, false));
        info.buffers.push_back(resource(BufferType::FaultBuffer, IR::Type::U32, true));
        RuntimeInfo runtime_info{SwStage::Compute, HwStage::Compute};
        Profile profile{};
        profile.supported_spirv = 0x00010600;
        // Has to match the cache's page size, or the shader would look up the wrong table entry
        // and set the wrong fault bit.
        profile.bda_page_bits = page_bits;
        Backend::Bindings bindings;
        EmitContext ctx{profile, runtime_info, info, bindings};
        const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMask::MaskNone,
                                       ctx.TypeFunction(ctx.void_id));
        ctx.AddLabel();
        // The 64-bit address goes in as two words, low word first: 0x212345678 becomes 0x12345678
        // and 2. The offset passed with it is zero, so the word at the address itself is read.
        const Id base_words = ctx.ConstantComposite(
            ctx.u32_ids[2], ctx.ConstU32(static_cast<u32>(address)),
            ctx.ConstU32(static_cast<u32>(address >> 32)));
        const Id value = ctx.OpFunctionCall(ctx.u32_ids[1], ctx.read_const_dynamic, base_words,
                                            ctx.u32_zero_value);
        const auto& out = ctx.buffers[0].u32;
        // The first zero selects the array in the buffer's block, the second its first element.
        ctx.OpStore(ctx.OpAccessChain(out.pointer_type, out.id, ctx.u32_zero_value,
                                      ctx.u32_zero_value),
                    value);
        ctx.OpReturn();
        ctx.OpFunctionEnd();
        ctx.AddEntryPoint(spv::ExecutionModel::GLCompute, main, "main",
                          std::span<const Id>(ctx.interfaces.data(), ctx.interfaces.size()));
        ctx.AddExecutionMode(main, spv::ExecutionMode::LocalSize, 1, 1, 1);
        for (const auto capability :
             {spv::Capability::Int8, spv::Capability::Int16, spv::Capability::Int64,
              spv::Capability::StorageBuffer8BitAccess, spv::Capability::StorageBuffer16BitAccess,
              spv::Capability::PhysicalStorageBufferAddresses}) {
            ctx.AddCapability(capability);
        }
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
        const std::vector<u32> words = ctx.Assemble();

        std::array<vk::DescriptorSetLayoutBinding, 3> layout_bindings{};
        for (u32 i = 0; i < layout_bindings.size(); ++i) {
            layout_bindings[i] = {i, vk::DescriptorType::eStorageBuffer, 1,
                                  vk::ShaderStageFlagBits::eCompute};
        }
        // With push descriptors there is no pool or set to manage: each run records its buffers
        // straight into the command buffer.
        set_layout = device.createDescriptorSetLayout(
                               {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                                .bindingCount = static_cast<u32>(layout_bindings.size()),
                                .pBindings = layout_bindings.data()})
                         .value;
        layout = device.createPipelineLayout({.setLayoutCount = 1, .pSetLayouts = &set_layout})
                     .value;
        const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
        pipeline = device
                       .createComputePipeline(
                           {}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                          .module = module,
                                          .pName = "main"},
                                .layout = layout})
                       .value;
        // Vulkan lets a module go as soon as the pipelines made from it exist.
        device.destroyShaderModule(module);
    }
    // The pipeline must not be in use by the GPU here; Run waits for its own dispatch, so none is
    // left in flight.
    ~GuestWordReader() {
        device.destroyPipeline(pipeline);
        device.destroyPipelineLayout(layout);
        device.destroyDescriptorSetLayout(set_layout);
    }

    // One run; the word it read.
    u32 Run(Vulkan::Scheduler& scheduler, const Buffer& page_table, const Buffer& fault_buffer) {
        const Buffer out{VulkanTest::Device(), 0, 4, VideoCore::MemoryType::HostCached, "word"};
        // The lambda keeps raw handles and this. They stay valid because Finish below waits for
        // the work before out is destroyed.
        scheduler.Record([this, out = out.Handle(), table = page_table.Handle(),
                          faults = fault_buffer.Handle()](vk::CommandBuffer cmdbuf) {
            // Makes earlier writes to the page table, the fault buffer and the guest data visible
            // to the shader. The barrier after the dispatch does the same for the shader's result
            // and fault bit.
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            const std::array infos{vk::DescriptorBufferInfo{out, 0, VK_WHOLE_SIZE},
                                   vk::DescriptorBufferInfo{table, 0, VK_WHOLE_SIZE},
                                   vk::DescriptorBufferInfo{faults, 0, VK_WHOLE_SIZE}};
            std::array<vk::WriteDescriptorSet, 3> writes{};
            for (u32 i = 0; i < writes.size(); ++i) {
                writes[i] = {.dstBinding = i,
                             .descriptorCount = 1,
                             .descriptorType = vk::DescriptorType::eStorageBuffer,
                             .pBufferInfo = &infos[i]};
            }
            cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
            cmdbuf.dispatch(1, 1, 1);
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        });
        scheduler.Finish();
        out.Invalidate(0, 4);
        u32 word = 0;
        std::memcpy(&word, out.MappedData(), 4);
        return word;
    }

private:
    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
};

TEST_F(FaultManagerTest, ShaderReadsReachGuestMemoryThroughTheFaultBuffer) {
    // The offset inside the page shows that the shader keeps it when it translates the address,
    // while the fault still covers the page from its start.
    const VAddr address = Page(40) + 0x1234;
    // Volatile keeps the compiler from dropping or moving stores whose value no C++ code here
    // reads back.
    auto* word = reinterpret_cast<volatile u32*>(address);
    *word = 0xA1B2C3D4;
    GuestWordReader reader{VulkanTest::Device(), address, cache->PageShift()};
    const Buffer& table = *cache->GetPageTableBuffer();
    const Buffer& faults = manager->GetFaultBuffer();

    EXPECT_EQ(reader.Run(scheduler, table, faults), 0u);
    const u64 index = address / page;
    // The division comes first, so the offset is that of a whole word: page number 100 is in the
    // word at byte 12, as bit 4. Comparing the full word also shows that no neighbouring page was
    // marked.
    const std::vector<u8> fault_word = Read(faults, index / 32 * 4, 4);
    u32 bits = 0;
    std::memcpy(&bits, fault_word.data(), 4);
    EXPECT_EQ(bits, 1u << (index % 32));

    cache->ProcessFaultBuffer();
    Settle();
    EXPECT_EQ(Obtained(), (Ranges{{Page(40), Page(41)}}));
    // The same shader now finds the page in the table and reads the guest's value.
    EXPECT_EQ(reader.Run(scheduler, table, faults), 0xA1B2C3D4u);

    *word = 0x01020304; // the page is watched: the store marks it CPU-modified
    // The page is already resident, so no new fault pass is needed: synchronizing brings the
    // changed data to the GPU.
    cache->SynchronizeDmaBuffers();
    EXPECT_EQ(reader.Run(scheduler, table, faults), 0x01020304u);
}

} // namespace
