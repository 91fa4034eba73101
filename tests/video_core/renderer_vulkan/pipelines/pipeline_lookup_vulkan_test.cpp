/*
 * Runs the pipeline cache on a Vulkan device, from guest shader code and a register file through
 * shader compilation and pipeline creation to drawn pixels. A lookup reads the live registers,
 * refreshes the key, resolves the stages and returns a pipeline, or null when the draw is dropped;
 * with asynchronous compilation on, publish calls must come between lookups before results appear.
 * Further fixtures add draws prepared by workers from a register snapshot, and restarts of the
 * cache over a stored or damaged set of files. Settings, injected faults, compile counters, the
 * store and the stderr capture are process-wide, so the tests set and restore them in a fixed
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "draw_fixture.h"
#include "e2e_programs.h"
#include "fake_guest_memory.h"
#include "gcn_fixture.h"
#include "gpu/shim/base/runtime_imports.h"
#include "gpu/shim/base/settings.h"
#include "pipeline_programs.h"
#include "tests/video_core/renderer_vulkan/diagnostics/render_trace_reader.h"
#include "shader_recompiler/motion_vectors.h"
#include "tests/support/shader_binary_info.h"
#include "tests/support/store_fixture.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/cache_storage/storage.h"
#include "video_core/renderer_vulkan/draw/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/pipelines/vk_compile_faults.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_serialization.h"
#include "video_core/renderer_vulkan/pipelines/vk_program.h"

// The runtime's fault-recovery slot, as the runtime program exports it.
extern "C" __attribute__((visibility("default"))) __thread void* runtime_fault_recover;
// Thread-local, so a fault on one thread cannot jump into another thread's frame. It holds the
// address of a sigjmp_buf while armed and null otherwise.
__thread void* runtime_fault_recover = nullptr;

namespace {

using namespace Vulkan;
using namespace PipelineTest;
using Shader::HwStage;
using Shader::SwStage;
using R = AmdGpu::Regs;

// Fixed hashes let the tests write out the expected stage ids, file names and log lines, such as
// 0x5a5a000000000002/0 for the fragment program's first permutation.
constexpr u64 VsHash = 0x5A5A000000000001ull;
constexpr u64 PsHash = 0x5A5A000000000002ull;
// Shader offsets are multiples of 256, because SetCode drops the low 8 bits of an address. The
// fetch subroutine is reached through a full 64-bit address in user data instead.
constexpr u64 VsOffset = 0x100;
constexpr u64 FetchOffset = 0x800;
constexpr u64 PsOffset = 0x1000;
// Tests place further programs and tables at offsets up to 0x5000, so this size has to stay well
// above that.
constexpr u64 MemoryBytes = 0x10000;

constexpr u32 CbTargetMask = 0xA08E;
constexpr u32 CbShaderMask = 0xA08F;
constexpr u32 SpiShaderColFormat = 0xA1C5;
constexpr u32 CbColorControl = 0xA202;
constexpr u32 VgtStrmoutConfig = 0xA2E5;

// The store is one object for the whole process. It has to be closed before a test reads or
// changes its files and before the next cache starts over them.
Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// Gives the index of the low address register of a stage. The tests reach the rest from it: +1 is
// the high address, +3 holds the user SGPR count from bit 1, and +4 is the first user data
// register.
u32 Pgm(HwStage stage) {
    return R::SpiShaderPgmLo + R::SpiShaderPgmStageStride * static_cast<u32>(stage);
}

// A guest fault inside an armed fault-recovery slot jumps back, as the runtime's handler does.
void OnSegv(int, siginfo_t*, void*) {
    if (runtime_fault_recover != nullptr) {
        auto* target = static_cast<sigjmp_buf*>(runtime_fault_recover);
        // Cleared before the jump, so a second fault before the slot is armed again takes the path
        // below instead of jumping into a frame that may have returned.
        runtime_fault_recover = nullptr;
        siglongjmp(*target, 1);
    }
    // With no slot armed the default action is put back and the signal raised again, so a genuine
    // crash still ends the process as a SIGSEGV.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
}

// SA_NODEFER leaves SIGSEGV unblocked while the handler runs. The handler can leave through
// siglongjmp and never return, and a later fault must still be delivered to it. SA_SIGINFO selects
// the three-argument form of the handler.
void InstallFaultHandler() {
    struct sigaction action{};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &action, nullptr);
}

// The vertex stage, its fetch subroutine and the fragment stage of the end-to-end suite in
// guest memory, each followed by its binary information, with the registers that draw them.
class PipelineLookupTest : public TestSupport::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        InstallFaultHandler();
        RenderTraceReader::Since().Reset();
        // With this off, a lookup compiles on the calling thread and returns the pipeline at once.
        // Tests of the asynchronous path turn it on themselves.
        VelmoraSettings::Get()->async_shaders = false;
        Place(VsOffset, ::FindFixture(k_e2e_programs, "vs_main"), VsHash);
        Place(FetchOffset, ::FindFixture(k_e2e_programs, "fetch_two"), 0);
        Place(PsOffset, ::FindFixture(k_e2e_programs, "ps_main"), PsHash);
        SetDrawRegisters();
        cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
        // The capture starts last and stays open for the whole test. GoogleTest allows one stderr
        // capture at a time, so tests take the text through Logged rather than starting another.
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // The cache is destroyed while stderr is still captured, so validation messages from its
        // destruction fail the test too.
        cache.reset();
        // The injected faults outlive the test object, so they are emptied here and cannot act on
        // the next test.
        InjectedFaults() = {};
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(VulkanTest::HasValidationMessage(err)) << err;
        Store().Close();
        VelmoraSettings::Get()->async_shaders = true;
    }

    // Each call returns the text since the previous one and opens a new capture, which TearDown
    // relies on. Tests also call it and drop the result, so that a following count sees only new
    // lines.
    std::string Logged() {
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return err;
    }

    // Writes the code and puts its binary information directly behind it, with the hash and the
    // code's size in bytes. Hash 0 marks a fetch subroutine, which gets no such record. Placing
    // new code at a used offset overwrites what was there.
    void Place(u64 offset, std::span<const u32> code, u64 hash) {
        memory.Write(offset, code.data(), code.size_bytes());
        if (hash == 0) {
            return;
        }
        const AmdGpu::BinaryInfo info =
            TestSupport::MakeBinaryInfo(hash, static_cast<u32>(code.size_bytes()));
        memory.Write(offset + code.size_bytes(), &info, sizeof(info));
    }

    // The registers hold the address without its low 8 bits: 0x123456789A00 becomes 0x3456789A in
    // the low register and 0x12 in the high one. An address that is not a multiple of 256 would
    // lose its low part.
    void SetCode(HwStage stage, u64 address) {
        regs[Pgm(stage)] = static_cast<u32>(address >> 8);
        regs[Pgm(stage) + 1] = static_cast<u32>(address >> 40);
    }

    // Sets up the base draw: one 8_8_8_8 target, a depth buffer, and two vertex attributes fetched
    // from one buffer. Tests call it again to go back to this state, but it writes only the
    // registers named here and through SetTarget; a change to any other register outlives the
    // call.
    void SetDrawRegisters() {
        SetCode(HwStage::Fragment, memory.Address(PsOffset));
        regs[Pgm(HwStage::Fragment) + 3] = 1u << 1; // one user SGPR
        SetCode(HwStage::Vertex, memory.Address(VsOffset));
        // Twelve user SGPRs cover the V# in 4 to 7 and the fetch subroutine's address in 10 and
        // 11.
        regs[Pgm(HwStage::Vertex) + 3] = 12u << 1;
        const u64 fetch = memory.Address(FetchOffset);
        u32* vs_ud = &regs[Pgm(HwStage::Vertex) + 4];
        vs_ud[4] = static_cast<u32>(VertexBase);
        vs_ud[5] = 32u << 16;                    // stride
        vs_ud[6] = 64;                           // records
        vs_ud[7] = 0xFAC | 7u << 12 | 14u << 15; // 32_32_32_32 float
        vs_ud[10] = static_cast<u32>(fetch);
        vs_ud[11] = static_cast<u32>(fetch >> 32);
        regs[R::SpiPsInputEna] = 0x2; // perspective centre barycentrics
        regs[R::SpiPsInputAddr] = 0x2;
        regs[R::SpiPsInControl] = 1;
        regs[SpiShaderColFormat] = 9; // 32_ABGR export of target 0
        // The colour mode starts at bit 4. KeyEdgeCases writes the same value without that bit to
        // get mode 0.
        regs[CbColorControl] = 1u << 4 | 0xCCu << 16;
        regs[CbTargetMask] = 0xF;
        regs[CbShaderMask] = 0xF;
        SetTarget(0, 10, 0); // 8_8_8_8 unorm
        regs[R::VgtPrimitiveType] = 4;
        regs[R::PaClClipCntl] = 1u << 19;
        regs[R::DbZInfo] = 3; // 32-bit float depth
        regs[R::DbZReadBase] = 0x100;
        // Depth test and depth write are on with compare function 7, which passes for each
        // fragment, so the triangle's depth is written whatever the buffer held.
        regs[R::DbDepthControl] = 1u << 1 | 1u << 2 | 7u << 4;
    }

    // Packs the format from bit 2, the number type from bit 8 and the swap from bit 11: format 14
    // with type 7 gives 0x738. Each target gets its own nonzero base address. The pitch and attrib
    // fields are left alone, so a test that changes them keeps its values.
    void SetTarget(u32 index, u32 format, u32 number_type, u32 swap = 0) {
        AmdGpu::ColorBuffer& cb = regs.color_buffers[index];
        cb.base_address = 0x1000 + index;
        cb.info = format << 2 | number_type << 8 | swap << 11;
    }

    // One draw's lookup with the registers as they stand. Null means the draw is dropped, whether
    // its shaders are still pending, have failed, or the key was refused.
    GraphicsPipeline* Lookup(const PreparedDraw* prepared = nullptr) {
        return cache->GetGraphicsPipeline({}, prepared);
    }

    // The stage's permutation count, -1 without a program.
    int Permutations(u64 hash) {
        const Program* program = cache->FindProgram(hash);
        return program ? static_cast<int>(program->modules.size()) : -1;
    }

    ShaderTest::FakeGuestMemory memory{MemoryBytes};
    Scheduler scheduler{Device(), false};
    std::unique_ptr<AmdGpu::Corvane> corvane = std::make_unique<AmdGpu::Corvane>();
    // Refers to the register file inside corvane, so it must be declared after it: members are
    // initialised in declaration order. Writes through it are what the cache sees, as it was given
    // the same object.
    AmdGpu::Regs& regs = corvane->reg_file;
    std::unique_ptr<PipelineCache> cache;
};

// A triangle over the pixels with x + y <= Size - 2, in one colour.
std::vector<Vertex> Triangle(const std::array<f32, 4>& color) {
    // The half pixel keeps pixel centres off the slanted edge. The centre of pixel (x, y) has the
    // coordinate sum x + y + 1, a whole number, while the edge lies at Size - 0.5; x + y = Size -
    // 2 is therefore inside and Size - 1 outside.
    const f32 far = Size - 0.5f;
    return {{Ndc(0), Ndc(0), color}, {Ndc(far), Ndc(0), color}, {Ndc(0), Ndc(far), color}};
}

// Follows one draw from registers to pixels, then checks that the same registers, or a change the
// key does not read, find the same pipeline again without a compile.
TEST_F(PipelineLookupTest, RegistersDrawTheComputedImageAndRepeatDrawsHit) {
    GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    // Multiples of 1/255 convert to exactly these byte values in an 8-bit unorm target, so the
    // pixels can be compared without a tolerance.
    const std::array<f32, 4> color{51 / 255.0f, 102 / 255.0f, 153 / 255.0f, 204 / 255.0f};
    const Frame frame = DrawFrame(scheduler, vk::Format::eR8G8B8A8Unorm, 4,
                                  vk::ClearColorValue{std::array<f32, 4>{0, 0, 0, 0}},
                                  {DrawPass{pipeline->Handle(), pipeline, Triangle(color)}});
    for (u32 y = 0; y < Size; ++y) {
        for (u32 x = 0; x < Size; ++x) {
            const bool inside = x + y <= Size - 2;
            const u8* texel = &frame.color[(y * Size + x) * 4];
            const std::array<u8, 4> want =
                inside ? std::array<u8, 4>{51, 102, 153, 204} : std::array<u8, 4>{};
            ASSERT_EQ((std::array<u8, 4>{texel[0], texel[1], texel[2], texel[3]}), want)
                << x << "," << y;
        }
    }

    // The counters are taken after the first build; the next lookup must return the same pointer
    // and leave both the compile count and the number of pipelines built as they are.
    const u32 compiles = g_velmoraport_compiles;
    const GraphicsPipelineKey key = cache->Selection().key;
    EXPECT_EQ(Lookup(), pipeline);
    EXPECT_EQ(g_velmoraport_compiles, compiles);
    EXPECT_EQ(cache->PipelinesBuilt(), 1u);

    // Registers the key does not read leave every byte of it, padding included.
    regs[R::VgtNumIndices] = 77;
    regs[0xA1B9] = 0x1234;
    regs.color_buffers[0].pitch = 99;
    EXPECT_EQ(Lookup(), pipeline);
    EXPECT_EQ(std::memcmp(&cache->Selection().key, &key, sizeof(key)), 0);
    EXPECT_EQ(key.stage_ids[static_cast<u32>(SwStage::Vertex)], StageId(VsHash, 0));
    EXPECT_EQ(key.stage_ids[static_cast<u32>(SwStage::Fragment)], StageId(PsHash, 0));
}

// A stage id is made from the program hash and the permutation's index, in order of first use. The
// float target makes fragment permutation 1, and going back to unorm must find permutation 0
// again.
TEST_F(PipelineLookupTest, PermutationsGetTheirIdsAndTheLastUsedIndexHits) {
    ASSERT_NE(Lookup(), nullptr);
    SetTarget(0, 14, 7); // 32_32_32_32 float: the fragment shader's export changes
    ASSERT_NE(Lookup(), nullptr);
    EXPECT_EQ(cache->Selection().key.stage_ids[0], StageId(PsHash, 1));
    EXPECT_EQ(Permutations(PsHash), 2);
    EXPECT_EQ(Permutations(VsHash), 1);
    // Permutation 1 was compiled by the last lookup but is not yet marked as last used. The mark
    // moves when an existing permutation is matched, not when a new one is made.
    EXPECT_EQ(cache->FindProgram(PsHash)->last_used, 0u);

    const u32 compiles = g_velmoraport_compiles;
    SetTarget(0, 10, 0);
    ASSERT_NE(Lookup(), nullptr);
    EXPECT_EQ(cache->Selection().key.stage_ids[0], StageId(PsHash, 0));
    EXPECT_EQ(cache->FindProgram(PsHash)->last_used, 0u);
    EXPECT_EQ(g_velmoraport_compiles, compiles);
}

// Counts how many of the two stages take over their last resolution after one change. The changes
// stay in place from case to case, so the expected permutation indices grow down the table and the
// order of the rows matters.
TEST_F(PipelineLookupTest, StagesWithUnchangedInputsAreReusedAndAnyReadChangeResolvesAgain) {
    ASSERT_NE(Lookup(), nullptr);
    constexpr u32 Vs = static_cast<u32>(SwStage::Vertex);
    constexpr u32 Ps = static_cast<u32>(SwStage::Fragment);
    u32* const vs_ud = &regs[Pgm(HwStage::Vertex) + 4];
    struct Case {
        const char* name;
        std::function<void()> change;
        u64 reused; // stages that took their last resolution
        u64 next;   // and at the draw after it: a new permutation is taken from its second use
        u64 vs_id;
        u64 ps_id;
    };
    // The fetch subroutine's two loads swap their registers: a new vertex permutation.
    const auto swap_fetch_registers = [&] {
        std::array<u32, 4> words;
        const u64 fetch = memory.Address(FetchOffset);
        std::memcpy(words.data(), reinterpret_cast<const void*>(fetch), sizeof(words));
        // Bits 8 to 15 of each load's second word name its destination register. With registers 1
        // and 5 the first load ends up with 5 and the second with 1, while the remaining bits of
        // both words stay as they were.
        const u32 first = (words[1] >> 8) & 0xFF;
        const u32 second = (words[3] >> 8) & 0xFF;
        words[1] = (words[1] & ~0xFF00u) | second << 8;
        words[3] = (words[3] & ~0xFF00u) | first << 8;
        std::memcpy(reinterpret_cast<void*>(fetch), words.data(), sizeof(words));
    };
    // The same V# from a table in guest memory that vs_ud[2:3] points to.
    constexpr u64 TableFetchOffset = 0x4000;
    constexpr u64 ConstantPsOffset = 0x4800;
    constexpr u64 TableOffset = 0x5000;
    constexpr u64 ConstantPsHash = 0x5A5A000000000011ull;
    Place(TableFetchOffset, ::FindFixture(k_pipeline_programs, "fetch_table"), 0);
    Place(ConstantPsOffset, ::FindFixture(k_pipeline_programs, "ps_constant"), ConstantPsHash);
    u32* const table = reinterpret_cast<u32*>(memory.Address(TableOffset));
    const auto fetch_through_table = [&] {
        // Copies the V# as the earlier cases left it, with its address moved by 0x100 and number
        // format 4 in place of 7. The format case on the table later writes 7 back.
        std::copy(vs_ud + 4, vs_ud + 8, table);
        const u64 table_address = memory.Address(TableOffset);
        vs_ud[2] = static_cast<u32>(table_address);
        vs_ud[3] = static_cast<u32>(table_address >> 32);
        const u64 fetch = memory.Address(TableFetchOffset);
        vs_ud[10] = static_cast<u32>(fetch);
        vs_ud[11] = static_cast<u32>(fetch >> 32);
    };
    // A fragment stage with one buffer more moves the vertex stage's binding base.
    const auto fragment_stage_with_a_buffer = [&] {
        // The vertex stage's own registers and memory do not change here. It still gets a new
        // permutation, because its bindings start after those of the fragment stage.
        SetCode(HwStage::Fragment, memory.Address(ConstantPsOffset));
        regs[Pgm(HwStage::Fragment) + 3] = 8u << 1;
        u32* const ps_ud = &regs[Pgm(HwStage::Fragment) + 4];
        ps_ud[4] = static_cast<u32>(VertexBase);
        ps_ud[6] = 16;
        ps_ud[7] = 0xFAC | 4u << 12 | 4u << 15; // 32 uint
    };
    // Moving a vertex buffer in user data reuses both stages, since the address is not part of
    // what was compiled. The same move inside a table reuses one stage, then both. A new format
    // gives 1 and 1: the changed stage is resolved on this draw and on the next.
    const std::vector<Case> cases{
        {"nothing", [] {}, 2, 2, StageId(VsHash, 0), StageId(PsHash, 0)},
        {"registers no stage reads",
         [&] {
             regs[R::VgtNumIndices] = 77;
             regs.color_buffers[0].pitch = 99;
         },
         2, 2, StageId(VsHash, 0), StageId(PsHash, 0)},
        {"vertex buffer address in the user data", [&] { vs_ud[4] += 0x100; }, 2, 2,
         StageId(VsHash, 0), StageId(PsHash, 0)},
        {"vertex format in the user data", [&] { vs_ud[7] = 0xFAC | 4u << 12 | 14u << 15; }, 1,
         1, StageId(VsHash, 1), StageId(PsHash, 0)},
        {"pixel input registers", [&] { regs[R::SpiPsInputAddr] = 0x3; }, 1, 1,
         StageId(VsHash, 1), StageId(PsHash, 1)},
        {"fetch subroutine bytes in guest memory", swap_fetch_registers, 1, 1,
         StageId(VsHash, 2), StageId(PsHash, 1)},
        {"fetch subroutine reading its V# through a table", fetch_through_table, 1, 1,
         StageId(VsHash, 3), StageId(PsHash, 1)},
        // The table's bytes are compared whole: an address change resolves again, to the same.
        {"vertex buffer address in the table", [&] { table[0] += 0x100; }, 1, 2,
         StageId(VsHash, 3), StageId(PsHash, 1)},
        {"vertex format in the table", [&] { table[3] = 0xFAC | 7u << 12 | 14u << 15; }, 1, 1,
         StageId(VsHash, 4), StageId(PsHash, 1)},
        {"binding base", fragment_stage_with_a_buffer, 0, 1, StageId(VsHash, 5),
         StageId(ConstantPsHash, 0)},
    };
    for (const Case& c : cases) {
        c.change();
        const u64 before = cache->StageResolutionsReused();
        ASSERT_NE(Lookup(), nullptr) << c.name;
        EXPECT_EQ(cache->StageResolutionsReused() - before, c.reused) << c.name;
        EXPECT_EQ(cache->Selection().key.stage_ids[Vs], c.vs_id) << c.name;
        EXPECT_EQ(cache->Selection().key.stage_ids[Ps], c.ps_id) << c.name;
        // The next draws with the same inputs give the same key, padding included.
        const GraphicsPipelineKey key = cache->Selection().key;
        ASSERT_NE(Lookup(), nullptr) << c.name;
        // The three lookups add up. For the pixel input registers they reuse 1, then 1, then 2
        // stages, so the total ends at 4; by the third draw both stages must be reused in each
        // case.
        EXPECT_EQ(cache->StageResolutionsReused() - before, c.reused + c.next) << c.name;
        ASSERT_NE(Lookup(), nullptr) << c.name;
        EXPECT_EQ(cache->StageResolutionsReused() - before, c.reused + c.next + 2) << c.name;
        EXPECT_EQ(std::memcmp(&cache->Selection().key, &key, sizeof(key)), 0) << c.name;
    }
}

// Checks that one lookup leaves five kinds of file entry: a meta record and a module for each of
// the two stages, and a key record named after the hash of the whole key.
TEST_F(PipelineLookupTest, BuildsLeaveTheirRecordsInTheStore) {
    Storage::DataBase& store = Store();
    store.Open();
    ASSERT_TRUE(store.IsOpened());
    ASSERT_NE(Lookup(), nullptr);
    const GraphicsPipelineKey key = cache->Selection().key;
    // The folder is listed after the store is closed, so files written as late as that are seen.
    // The key was copied beforehand because the record's name comes from its hash.
    store.Close();
    const std::set<std::string> names = Names(GameFolder());
    for (const std::string& name :
         {ShaderMetaName(StageId(VsHash, 0)) + ".meta", ShaderMetaName(StageId(PsHash, 0)) + ".meta",
          ShaderBinaryName(VsHash, 0) + ".spv", ShaderBinaryName(PsHash, 0) + ".spv",
          GraphicsRecordName(key.Hash()) + ".key"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
}

// The compute side keeps its registers per queue, so the program is set on queue 1 and
// current_queue selects it. The compute key is a single stage id, and a repeated dispatch must
// find its pipeline without a compile.
TEST_F(PipelineLookupTest, DispatchesFindTheirComputePipelineByStageId) {
    constexpr u64 CsHash = 0x5A5A000000000003ull;
    Place(0x3000, ::FindFixture(k_e2e_programs, "arith"), CsHash);
    EXPECT_EQ(cache->GetComputePipeline(), nullptr); // no compute queue is running
    corvane->current_queue = 1;
    AmdGpu::ComputeProgram& cs = corvane->queues[1].compute_regs;
    const u64 address = memory.Address(0x3000);
    cs.address_lo = static_cast<u32>(address >> 8);
    cs.address_hi = static_cast<u32>(address >> 40);
    cs.settings2 = 8u << 1; // eight user SGPRs
    cs.num_thread_x = 64;
    cs.num_thread_y = 1;
    cs.num_thread_z = 1;
    ComputePipeline* pipeline = cache->GetComputePipeline();
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(cache->Selection().compute_key.value, StageId(CsHash, 0));
    const u32 compiles = g_velmoraport_compiles;
    EXPECT_EQ(cache->GetComputePipeline(), pipeline);
    EXPECT_EQ(g_velmoraport_compiles, compiles);
    EXPECT_EQ(cache->PipelinesBuilt(), 1u);
}

// What the key refresh makes of one register change from the base draw.
TEST_F(PipelineLookupTest, KeyEdgeCases) {
    // Some expected sample counts depend on whether this device can mix depth and colour samples.
    // The checks ask the device, so the same table runs on either kind.
    const bool dynamic_samples = Device().IsMixedDepthSamplesSupported();
    // A scene draw: five targets and a vertex program reading a buffer of 16-byte records. The
    // program is the same for both sizes: the choice reads the buffer of the current draw.
    constexpr u64 RecordsOffset = 0x2000;
    Place(RecordsOffset, ::FindFixture(k_pipeline_programs, "vs_records"), 0x5A5A000000000010ull);
    // Records are 16 bytes, so 54 of them make 864 bytes and 51 make 816, the two sizes tested at
    // the end of the table. The mask 0xFFFFF turns on four channels for each of five targets.
    const auto motion_draw = [&](u32 records) {
        SetCode(HwStage::Vertex, memory.Address(RecordsOffset));
        regs[Pgm(HwStage::Vertex) + 3] = 8u << 1;
        u32* vs_ud = &regs[Pgm(HwStage::Vertex) + 4];
        vs_ud[4] = static_cast<u32>(VertexBase);
        vs_ud[5] = 16u << 16;
        vs_ud[6] = records;
        vs_ud[7] = 0xFAC | 4u << 12 | 14u << 15; // 32_32_32_32 uint
        regs[CbTargetMask] = 0xFFFFF;
        for (u32 i = 1; i < 5; ++i) {
            SetTarget(i, 10, 0);
        }
    };
    // Returns a check for either outcome. A selected draw has its motion vectors in attachment 7:
    // the count becomes 8, bit 7 of the shader mask is set, and slot 7 has format 14 with all four
    // channels written. Otherwise that slot must stay empty.
    const auto motion = [](bool selected) {
        return [selected](const GraphicsPipelineKey& key) {
            EXPECT_EQ(key.motion_vector_output, selected ? 1u : 0u);
            EXPECT_EQ(key.num_color_attachments, selected ? 8u : 1u);
            EXPECT_EQ((key.ps_color_mask >> 7) & 1, selected ? 1u : 0u);
            EXPECT_EQ(key.color_formats[7].data_format, selected ? 14u : 0u);
            EXPECT_EQ(key.write_masks[7], selected ? 0xFu : 0u);
        };
    };
    // The address is process-wide, so it is set for this test and put back by the destructor, also
    // when an ASSERT leaves the test early.
    struct MotionAddress {
        MotionAddress() { Shader::MotionVectors::positions_address = 0x10000; }
        ~MotionAddress() { Shader::MotionVectors::positions_address = 0; }
    } const motion_address;
    struct Case {
        const char* name;
        std::function<void(AmdGpu::Regs&)> change;
        std::function<void(const GraphicsPipelineKey&)> check;
    };
    const std::vector<Case> cases{
        {"write mask follows the swizzle",
         [&](AmdGpu::Regs&) {
             SetTarget(0, 10, 0, 1); // swapped: bytes 6, 5, 4, 7
             regs[CbTargetMask] = 0b0101;
         },
         [](const GraphicsPipelineKey& key) {
             EXPECT_EQ(key.color_formats[0].swizzle_r, 6u);
             EXPECT_EQ(key.color_formats[0].swizzle_b, 4u);
             EXPECT_EQ(key.write_masks[0], 0b0101u);
         }},
        {"sRGB is number format 9",
         [&](AmdGpu::Regs&) { SetTarget(0, 10, 6); },
         [](const GraphicsPipelineKey& key) { EXPECT_EQ(key.color_formats[0].num_format, 9u); }},
        {"8-bit float is keyed as Uint",
         [&](AmdGpu::Regs&) { SetTarget(0, 1, 7); },
         [](const GraphicsPipelineKey& key) {
             EXPECT_EQ(key.color_formats[0].data_format, 1u);
             EXPECT_EQ(key.color_formats[0].num_format, 4u);
         }},
        {"colour mode 0 keeps the shader's mask only",
         [](AmdGpu::Regs& r) { r[CbColorControl] = 0xCCu << 16; },
         [](const GraphicsPipelineKey& key) {
             // The target loses its format and write mask in this mode, yet the shader still
             // exports to it. Its mask bit and the attachment count of 1 therefore remain in the
             // key.
             EXPECT_EQ(key.color_formats[0].data_format, 0u);
             EXPECT_EQ(key.write_masks[0], 0u);
             EXPECT_EQ(key.ps_color_mask, 1u);
             EXPECT_EQ(key.num_color_attachments, 1u);
         }},
        {"4x depth with 1x colour",
         [](AmdGpu::Regs& r) { r[R::DbZInfo] = 3 | 2u << 2; },
         [&](const GraphicsPipelineKey& key) {
             // The 2 written from bit 2 of DbZInfo is a power of two, 1 << 2 = 4 samples. Without
             // mixed sample support the colour target takes the depth target's count.
             EXPECT_EQ(key.depth_samples, 4u);
             EXPECT_EQ(key.color_samples[0], dynamic_samples ? 1u : 4u);
             EXPECT_EQ(key.num_samples, 4u);
         }},
        {"4x EQAA with 2 fragments and no depth",
         [](AmdGpu::Regs& r) {
             r[R::DbZReadBase] = 0;
             r[R::DbDepthControl] = 0;
             r[R::PaScAaConfig] = 2;
             // Both counts are stored as powers of two: 2 from bit 12 gives 4 samples and 1 from
             // bit 15 gives 2 fragments.
             r.color_buffers[0].attrib = 2u << 12 | 1u << 15;
         },
         [&](const GraphicsPipelineKey& key) {
             // With no depth target it is the NV form alone that keeps the 2 fragments, as the
             // rows of EqaaTargetSamples show for the same counts.
             const bool kept = Device().IsNvFramebufferMixedSamplesSupported();
             EXPECT_EQ(key.color_samples[0], kept ? 2u : 4u);
             EXPECT_EQ(key.num_samples, 4u);
         }},
        {"4x EQAA with 2 fragments and 4x depth",
         [](AmdGpu::Regs& r) {
             r[R::DbZInfo] = 3 | 2u << 2;
             r[R::PaScAaConfig] = 2;
             r.color_buffers[0].attrib = 2u << 12 | 1u << 15;
         },
         [&](const GraphicsPipelineKey& key) {
             EXPECT_EQ(key.color_samples[0], dynamic_samples ? 2u : 4u);
             EXPECT_EQ(key.num_samples, 4u);
         }},
        {"fragments above PA_SC_AA_CONFIG's samples stay",
         [](AmdGpu::Regs& r) {
             r[R::DbZReadBase] = 0;
             r[R::DbDepthControl] = 0;
             r.color_buffers[0].attrib = 2u << 12 | 2u << 15;
         },
         [&](const GraphicsPipelineKey& key) {
             EXPECT_EQ(key.color_samples[0], 4u);
             EXPECT_EQ(key.num_samples, 4u);
         }},
        {"no motion vectors from 864 bytes", [&](AmdGpu::Regs&) { motion_draw(54); },
         motion(false)},
        {"motion vectors from 816 bytes", [&](AmdGpu::Regs&) { motion_draw(51); }, motion(true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDrawRegisters();
        c.change(regs);
        // Only the key is refreshed and checked; no pipeline is looked up. A key with an unusual
        // mix of fields must still pass FindBadKeyField below.
        ASSERT_TRUE(cache->RefreshGraphicsKey(cache->Selection()));
        c.check(cache->Selection().key);
        EXPECT_FALSE(FindBadKeyField(cache->Selection().key));
    }
}

// These draws can never be made, unlike ones whose shaders are still compiling, so they are
// skipped without counting as pending.
TEST_F(PipelineLookupTest, UnsupportedStageValuesSkipTheDrawWithoutAPendingCount) {
    const u32 pending = g_velmoraport_pending_draws;
    regs[R::VgtShaderStagesEn] = 0xB0;
    regs[VgtStrmoutConfig] = 1;
    EXPECT_EQ(Lookup(), nullptr);
    regs[R::VgtShaderStagesEn] = 0x3;
    regs[VgtStrmoutConfig] = 0;
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(g_velmoraport_pending_draws, pending);
    const auto anomalies = RenderTraceReader::Since().Anomalies();
    // Of the two skipped draws, the one with the geometry stage and stream output is recorded as
    // an anomaly. The unknown stage value 3 appears in the log alone.
    ASSERT_EQ(anomalies.size(), 1u);
    EXPECT_EQ(anomalies[0], std::make_pair(RenderTrace::Anomaly::UnsupportedStage,
                                           std::string{"EsGs onchip/strmout unsupported"}));
    const std::string log = Logged();
    EXPECT_NE(log.find("Geometry shader features unsupported, skipping"), std::string::npos);
    EXPECT_NE(log.find("unimplemented shader stage 3"), std::string::npos);
}

// Alternates a refused key with a good one twice. The refusal must leave the cache usable, and the
// good draw must come back to the same pipeline rather than build another.
TEST_F(PipelineLookupTest, ABadKeyFieldIsRefusedBetweenGoodDraws) {
    GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    for (int round = 0; round < 2; ++round) {
        regs[R::VgtPrimitiveType] = 7; // no Vulkan topology
        EXPECT_EQ(Lookup(), nullptr) << round;
        regs[R::VgtPrimitiveType] = 4;
        EXPECT_EQ(Lookup(), pipeline) << round;
    }
    EXPECT_EQ(cache->PipelinesBuilt(), 1u);
}

// Feeds arbitrary values to the registers behind the key. What a lookup returns does not matter,
// only that it returns, because a value without a Vulkan counterpart has to drop the draw.
TEST_F(PipelineLookupTest, RandomKeyRegistersNeverEndTheProcess) {
    VelmoraSettings::Get()->async_shaders = true;
    // A fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 random{41};
    const u32 key_registers[] = {R::DbZInfo,         R::DbStencilInfo,    R::DbDepthControl,
                                 R::DbRenderOverride, R::PaClClipCntl,     0xA205,
                                 R::VgtPrimitiveType, CbColorControl,      CbTargetMask,
                                 R::CbBlend0Control,  R::CbBlend0Control + 1,
                                 R::VgtLsHsConfig,    R::DbStencilControl, R::PaScAaConfig};
    for (int round = 0; round < 200; ++round) {
        SetDrawRegisters();
        for (const u32 reg : key_registers) {
            regs[reg] = random();
        }
        // Export formats past the last one are refused; the others must match the shader's
        // uncompressed export.
        constexpr u32 exports[] = {0, 1, 2, 3, 9, 10, 15};
        regs[SpiShaderColFormat] = exports[random() % std::size(exports)];
        for (u32 i = 0; i < 2; ++i) {
            regs.color_buffers[i].info = random();
            regs.color_buffers[i].attrib = random();
            regs.color_buffers[i].base_address = random() & 1;
        }
        (void)Lookup();
    }
    // Stops the pools while the cache and its inputs are still in place, so a crash in a queued
    // compilation belongs to this test.
    cache->FinishCompilations();
    SUCCEED();
}

// The first lookup with asynchronous compilation drops its draw, raises the pending count by one
// and adds one PipePendingDrop to the trace. The pipeline is usable after the shaders and then the
// pipeline itself have been published.
TEST_F(PipelineLookupTest, AsyncFirstDrawIsPendingThenPublished) {
    VelmoraSettings::Get()->async_shaders = true;
    const u32 pending = g_velmoraport_pending_draws;
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(g_velmoraport_pending_draws, pending + 1);
    EXPECT_EQ(RenderTraceReader::Since().Counts(),
              (std::vector<std::pair<RenderTrace::Counter, u64>>{
                  {RenderTrace::Counter::PipePendingDrop, 1}}));
    GraphicsPipeline* pipeline = nullptr;
    // Several rounds are needed since each lookup gets one step further: the fragment program is
    // published and the vertex program queued, then the vertex program is published and the
    // pipeline queued, then the pipeline is found. The limit of ten keeps a lost result from
    // looping forever.
    for (int i = 0; i < 10 && pipeline == nullptr; ++i) {
        cache->PublishShaders(true);
        cache->PublishGraphics(true);
        pipeline = Lookup();
    }
    ASSERT_NE(pipeline, nullptr);
    // The published pipeline refers to the programs' own infos, not the build's copies.
    EXPECT_EQ(pipeline->GetStages()[static_cast<u32>(SwStage::Fragment)],
              &cache->FindProgram(PsHash)->info);
    EXPECT_EQ(pipeline->GetStages()[static_cast<u32>(SwStage::Vertex)],
              &cache->FindProgram(VsHash)->info);
    EXPECT_EQ(Lookup(), pipeline);

    // After the pools stop, a new key is built on the lookup thread.
    cache->FinishCompilations();
    // The setting stays on after the pools stop, so the lookup cannot judge by it alone. The new
    // key below must give a pipeline straight away, with no publish call in between.
    EXPECT_TRUE(cache->AsyncCompilation());
    SetTarget(0, 14, 7);
    EXPECT_NE(Lookup(), nullptr);
}

// Two programs wait at the same time, the vertex program and a second fragment program, and a
// single publish call has to take in both.
TEST_F(PipelineLookupTest, OnePublishCoversTwoPrograms) {
    VelmoraSettings::Get()->async_shaders = true;
    EXPECT_EQ(Lookup(), nullptr); // queues the fragment program
    cache->PublishShaders(true);
    EXPECT_EQ(Lookup(), nullptr); // queues the vertex program
    SetCode(HwStage::Fragment, memory.Address(PsOffset));
    // The same code under another hash counts as a program of its own, which is enough to queue
    // another compilation.
    Place(0x3000, ::FindFixture(k_e2e_programs, "ps_main"), PsHash + 1);
    SetCode(HwStage::Fragment, memory.Address(0x3000));
    EXPECT_EQ(Lookup(), nullptr); // queues a second fragment program
    cache->PublishShaders(true);
    EXPECT_EQ(Permutations(VsHash), 1);
    EXPECT_EQ(Permutations(PsHash + 1), 1);
}

// Fills the pool completely and checks that a refused shader is left as if it had not been tried.
// Neither the pending nor the failed mark may be set, since either would keep later lookups from
// queueing it again.
TEST_F(PipelineLookupTest, AFullCompilePoolRefusesShaders) {
    VelmoraSettings::Get()->async_shaders = true;
    AsyncCompiler& pool = cache->CompilePool();
    std::atomic<bool> release{false};
    std::atomic<u32> running{0};
    for (u32 i = 0; i < pool.NumWorkers(); ++i) {
        ASSERT_TRUE(pool.Submit(
            [&] {
                ++running;
                while (!release) {
                    std::this_thread::yield();
                }
            },
            false));
    }
    // Waits until the workers have taken the blocking jobs off the queue. Otherwise some would
    // still hold queue places and the loop below could not submit the full capacity.
    while (running < pool.NumWorkers()) {
        std::this_thread::yield();
    }
    // The workers are held by the spinning jobs, so these empty ones stay in the queue and use up
    // each place.
    for (u32 i = 0; i < PipelineCache::CompilePoolCapacity; ++i) {
        ASSERT_TRUE(pool.Submit([] {}, false));
    }
    Program program{Device().GetDevice(), Shader::Info{}};
    const Shader::ShaderParams params{.user_data = &regs[Pgm(HwStage::Fragment) + 4],
                                      .code = ::FindFixture(k_e2e_programs, "ps_main"),
                                      .hash = PsHash};
    EXPECT_FALSE(cache->QueueShader(program, HwStage::Fragment, SwStage::Fragment, params,
                                    Shader::RuntimeInfo{SwStage::Fragment, HwStage::Fragment}, {},
                                    0, true, std::nullopt));
    EXPECT_FALSE(program.pending_compilation);
    EXPECT_FALSE(program.compile_failed);
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(cache->FindProgram(PsHash)->modules.size(), 0u);
    EXPECT_FALSE(cache->FindProgram(PsHash)->pending_compilation);
    // The blocking jobs spin until this is set, so it must come before the pools are finished.
    // They also refer to locals of this test, which have to outlive them.
    release = true;
    cache->FinishCompilations();
}

// Counts the calls of an injected fault and throws while armed, as a rejecting recompiler does.
struct Rejection {
    // Atomic because the fault is called on worker threads when compilation is asynchronous, while
    // the test arms it and reads the count on its own thread.
    std::atomic<bool> armed{true};
    std::atomic<u32> calls{0};
    // The returned function keeps a pointer to this object, which must therefore outlive the fault
    // it is installed as. Other programs pass through uncounted, and so does this one while
    // disarmed.
    std::function<void(const Shader::Info&)> For(u64 hash) {
        return [this, hash](const Shader::Info& info) {
            if (info.pgm_hash == hash && armed) {
                ++calls;
                throw std::runtime_error("rejected");
            }
        };
    }
};

// How often `text` appears in `log`.
std::size_t Occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// Lookups until both stages and the pipeline are published.
GraphicsPipeline* LookupUntilPublished(PipelineCache& cache) {
    GraphicsPipeline* pipeline = nullptr;
    // Publishing comes before the lookup, so results of the previous round are already visible to
    // it. With synchronous compilation the first lookup gives the pipeline; null after ten rounds
    // means that none was made.
    for (int i = 0; i < 10 && pipeline == nullptr; ++i) {
        cache.PublishShaders(true);
        cache.PublishGraphics(true);
        pipeline = cache.GetGraphicsPipeline({}, nullptr);
    }
    return pipeline;
}

// A shader the recompiler rejects, at translation or at emission, on the lookup thread: one
// report, the draw dropped, and the same shader never compiled again.
TEST_F(PipelineLookupTest, RejectedShadersAreReportedOnceAndNeverRetried) {
    // Both faults end in the same report and the same marks on the program, so the whole test runs
    // once for each place where the recompiler can throw.
    const std::pair<const char*, std::function<void(Rejection&)>> steps[] = {
        {"translation", [](Rejection& r) { InjectedFaults().translate = r.For(PsHash); }},
        {"emission", [](Rejection& r) { InjectedFaults().emit = r.For(PsHash); }},
    };
    for (const auto& [name, inject] : steps) {
        SCOPED_TRACE(name);
        // A new cache knows no programs, so the failure left by the previous step does not hide
        // this one.
        cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
        SetDrawRegisters();
        RenderTraceReader::Since().Reset();
        (void)Logged();
        Rejection rejection;
        InjectedFaults() = {};
        inject(rejection);

        // A new program: marked compile-failed.
        EXPECT_EQ(Lookup(), nullptr);
        // The second lookup must stop at the mark the first one left: the call count below stays
        // at 1.
        EXPECT_EQ(Lookup(), nullptr);
        EXPECT_EQ(rejection.calls, 1u);
        ASSERT_NE(cache->FindProgram(PsHash), nullptr);
        EXPECT_TRUE(cache->FindProgram(PsHash)->compile_failed);
        std::string log = Logged();
        EXPECT_EQ(Occurrences(log, "velmoraport: shader 0x5a5a000000000002/0 compilation failed: "
                                   "rejected"),
                  1u)
            << log;
        EXPECT_EQ(RenderTraceReader::Since().Counted(RenderTrace::Counter::ShaderCompFail), 1u);
        // Each distinct detail is recorded once per process, whichever case met it first.
        EXPECT_TRUE(RenderTraceReader::Recorded(RenderTrace::Anomaly::ShaderCompileFail,
                                                "0x5a5a000000000002/0 rejected"));

        // A new permutation of a working program: its specialisation is recorded as failed.
        cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
        RenderTraceReader::Since().Reset();
        // Disarmed so that permutation 0 compiles. The failure that follows then hits a program
        // that already has a working module, which must not be marked as failed in whole.
        rejection.armed = false;
        ASSERT_NE(Lookup(), nullptr);
        rejection.armed = true;
        rejection.calls = 0;
        SetTarget(0, 14, 7);
        EXPECT_EQ(Lookup(), nullptr);
        // Taken after the failing lookup, so that the next one is shown to start no compilation at
        // all for the recorded specialisation.
        const u32 compiles = g_velmoraport_compiles;
        EXPECT_EQ(Lookup(), nullptr);
        EXPECT_EQ(g_velmoraport_compiles, compiles);
        EXPECT_EQ(rejection.calls, 1u);
        const Program& program = *cache->FindProgram(PsHash);
        EXPECT_FALSE(program.compile_failed);
        EXPECT_EQ(program.modules.size(), 1u);
        ASSERT_EQ(program.failed_specs.size(), 1u);
        // The recorded specialisation must point at the program's own info, not at a copy that
        // belonged to the failed compilation and goes away with it.
        EXPECT_EQ(program.failed_specs[0].info, &program.info);
        log = Logged();
        EXPECT_EQ(Occurrences(log, "velmoraport: shader 0x5a5a000000000002/1 compilation failed: "
                                   "rejected"),
                  1u)
            << log;
        EXPECT_EQ(RenderTraceReader::Since().Counted(RenderTrace::Counter::ShaderCompFail), 1u);
        // The permutation that compiled still draws.
        SetTarget(0, 10, 0);
        EXPECT_NE(Lookup(), nullptr);
    }
}

// A fragment program the recompiler refuses: one error line names the stage, the program's
// address and the instruction, the draw is dropped without a second translation, and the next
// program draws.
TEST_F(PipelineLookupTest, RefusedGuestProgramIsNamedAndItsDrawSkipped) {
    // Overwrites the fragment program before the first lookup, so the refused code is the first
    // thing the cache sees under this hash.
    Place(PsOffset, ::FindFixture(k_e2e_programs, "ps_refused"), PsHash);
    (void)Logged();
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(Lookup(), nullptr);
    const std::string log = Logged();
    EXPECT_EQ(Occurrences(log,
                          fmt::format("velmoraport: shader {:#x}/0 compilation failed: fs program "
                                      "at {:#x} refused: EXP at pc 0x8: a fs program does not "
                                      "export to target 12\n",
                                      PsHash, memory.Address(PsOffset))),
              1u)
        << log;
    ASSERT_NE(cache->FindProgram(PsHash), nullptr);
    EXPECT_TRUE(cache->FindProgram(PsHash)->compile_failed);

    // New code at the same address but with another hash is a different program, so the failure
    // recorded for the old one does not carry over.
    Place(PsOffset, ::FindFixture(k_e2e_programs, "ps_main"), PsHash + 1);
    EXPECT_NE(LookupUntilPublished(*cache), nullptr);
}

// With asynchronous compilation, translation belongs to the capture step. A rejection there is
// logged as a failed capture and counted as ShaderCapFail, where the synchronous path reports a
// failed compilation.
TEST_F(PipelineLookupTest, AsyncCaptureFailureIsReportedOnce) {
    VelmoraSettings::Get()->async_shaders = true;
    Rejection rejection;
    InjectedFaults().translate = rejection.For(PsHash);
    (void)Logged();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Lookup(), nullptr);
        cache->PublishShaders(true);
    }
    EXPECT_EQ(rejection.calls, 1u);
    const Program* program = cache->FindProgram(PsHash);
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->compile_failed);
    EXPECT_FALSE(program->pending_compilation);
    const std::string log = Logged();
    EXPECT_EQ(Occurrences(log, "velmoraport: shader 0x5a5a000000000002/0 capture failed: rejected"),
              1u)
        << log;
    // No other line may mention a failure, so a capture that fails is not reported a second time
    // as a compilation.
    EXPECT_EQ(Occurrences(log, "failed"), 1u) << log;
    EXPECT_EQ(RenderTraceReader::Since().Counted(RenderTrace::Counter::ShaderCapFail), 1u);
    EXPECT_TRUE(RenderTraceReader::Recorded(RenderTrace::Anomaly::ShaderCaptureFail,
                                            "0x5a5a000000000002/0 rejected"));
    cache->FinishCompilations();
    // With the pools stopped this lookup would compile on its own thread, and the failed mark has
    // to hold it back there as well.
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(rejection.calls, 1u);
}

// Here translation succeeds and emission fails on a worker. The lookup can only see a pending
// permutation; the failure is logged, counted and recorded on the program when the results are
// published.
TEST_F(PipelineLookupTest, AsyncEmissionFailureShowsAtTheNextPublish) {
    VelmoraSettings::Get()->async_shaders = true;
    ASSERT_NE(LookupUntilPublished(*cache), nullptr);
    Rejection rejection;
    InjectedFaults().emit = rejection.For(PsHash);
    SetTarget(0, 14, 7); // a new fragment permutation
    (void)Logged();
    RenderTraceReader::Since().Reset();
    EXPECT_EQ(Lookup(), nullptr);
    Program& program = *cache->FindProgram(PsHash);
    EXPECT_TRUE(program.pending_compilation);
    // Nothing may be reported yet, even if the worker has already failed, because reporting is
    // left to the publish call.
    EXPECT_EQ(Logged().find("compilation failed"), std::string::npos);
    EXPECT_TRUE(RenderTraceReader::Since().Anomalies().empty());

    cache->PublishShaders(true);
    EXPECT_EQ(rejection.calls, 1u);
    EXPECT_FALSE(program.pending_compilation);
    EXPECT_EQ(program.modules.size(), 1u);
    ASSERT_EQ(program.failed_specs.size(), 1u);
    EXPECT_EQ(program.failed_specs[0].info, &program.info);
    std::string log = Logged();
    EXPECT_EQ(Occurrences(log, "velmoraport: shader 0x5a5a000000000002/1 compilation failed: "
                               "rejected"),
              1u)
        << log;
    EXPECT_EQ(RenderTraceReader::Since().Counted(RenderTrace::Counter::ShaderCompFail), 1u);
    EXPECT_TRUE(RenderTraceReader::Recorded(RenderTrace::Anomaly::ShaderCompileFail,
                                            "0x5a5a000000000002/1 rejected"));

    // Never queued again, neither asynchronously nor once the pools have stopped.
    EXPECT_EQ(Lookup(), nullptr);
    cache->FinishCompilations();
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(rejection.calls, 1u);
    EXPECT_EQ(Logged().find("failed"), std::string::npos);
    SetTarget(0, 10, 0);
    EXPECT_NE(Lookup(), nullptr);
}

// A build that throws on a worker must be remembered for its key. The four rounds are enough for
// the shaders to be published and the build to be queued, and would show a second attempt in the
// count.
TEST_F(PipelineLookupTest, AFailedAsyncBuildIsReportedOnceAndNeverRebuilt) {
    VelmoraSettings::Get()->async_shaders = true;
    std::atomic<u32> builds{0};
    // Throws instead of returning a result code. The count of 1 shows that an exception is not
    // retried, while AFailedCreationIsNeverRebuilt covers a returned error, which is.
    InjectedFaults().create = [&]() -> vk::Result {
        ++builds;
        throw std::runtime_error("device lost its way");
    };
    (void)Logged();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Lookup(), nullptr);
        cache->PublishShaders(true);
        cache->PublishGraphics(true);
    }
    EXPECT_EQ(builds, 1u);
    const std::string hash = fmt::format("{:#x}", cache->Selection().key.Hash());
    std::string log = Logged();
    EXPECT_EQ(Occurrences(log, "velmoraport: pipeline " + hash +
                                   " compilation failed: device lost its way"),
              1u)
        << log;
    EXPECT_EQ(RenderTraceReader::Since().Counted(RenderTrace::Counter::GfxPipeFail), 1u);
    EXPECT_TRUE(RenderTraceReader::Recorded(RenderTrace::Anomaly::GfxAsyncFail,
                                            hash + " device lost its way"));

    // Once the pools have stopped the key is not built on the lookup thread either.
    cache->FinishCompilations();
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(builds, 1u);
    EXPECT_EQ(Logged().find("failed"), std::string::npos);
}

// Tessellation draws never go to the workers: with asynchronous compilation on, their shaders
// are compiled on the lookup thread, so a rejected hull shader fails its compilation there
// rather than its capture.
TEST_F(PipelineLookupTest, TessellationShadersCompileOnTheLookupThread) {
    if (!Device().GetFeatures().tessellationShader) {
        GTEST_SKIP() << "no tessellation shaders";
    }
    constexpr u64 HsHash = 0x5A5A000000000004ull;
    VelmoraSettings::Get()->async_shaders = true;
    // Vertex code serves as the hull program. What it contains does not matter, because the
    // injected fault rejects this hash at translation.
    Place(0x3000, ::FindFixture(k_e2e_programs, "vs_main"), HsHash);
    SetCode(HwStage::Hull, memory.Address(0x3000));
    regs[R::VgtShaderStagesEn] = 0x45; // local, hull, and vertex as evaluation
    Rejection rejection;
    InjectedFaults().translate = rejection.For(HsHash);
    (void)Logged();
    const u32 pending = g_velmoraport_pending_draws;
    EXPECT_EQ(Lookup(), nullptr);
    EXPECT_EQ(g_velmoraport_pending_draws, pending + 1);
    const Program* fragment = cache->FindProgram(PsHash);
    ASSERT_NE(fragment, nullptr);
    // The module is there without any publish call, which shows that the fragment shader was
    // compiled inside the lookup.
    EXPECT_EQ(fragment->modules.size(), 1u);
    EXPECT_FALSE(fragment->pending_compilation);
    ASSERT_NE(cache->FindProgram(HsHash), nullptr);
    EXPECT_TRUE(cache->FindProgram(HsHash)->compile_failed);
    const std::string log = Logged();
    EXPECT_EQ(Occurrences(log, "velmoraport: shader 0x5a5a000000000004/0 compilation failed: "
                               "rejected"),
              1u)
        << log;
    EXPECT_EQ(log.find("capture failed"), std::string::npos);
}

// A pipeline the driver will not create is remembered as missing, built or published once.
TEST_F(PipelineLookupTest, AFailedCreationIsNeverRebuilt) {
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
        VelmoraSettings::Get()->async_shaders = async;
        RenderTraceReader::Since().Reset();
        std::atomic<u32> attempts{0};
        InjectedFaults().create = [&] {
            ++attempts;
            return vk::Result::eErrorInitializationFailed;
        };
        (void)Logged();
        EXPECT_EQ(LookupUntilPublished(*cache), nullptr);
        // One attempt plus the retries, all within a single build. The later lookup must not add
        // to this, and the whole series logs one message.
        EXPECT_EQ(attempts, 1 + PipelineCreateRetries);
        EXPECT_EQ(Occurrences(Logged(), "Failed to create graphics pipeline"), 1u);
        const u32 pending = g_velmoraport_pending_draws;
        const u32 compiles = g_velmoraport_compiles;
        EXPECT_EQ(Lookup(), nullptr);
        EXPECT_EQ(attempts, 1 + PipelineCreateRetries);
        // A pipeline known to be missing is not waiting for anything, so the dropped draw is not
        // counted as pending.
        EXPECT_EQ(g_velmoraport_pending_draws, pending);
        EXPECT_EQ(g_velmoraport_compiles, compiles);
        EXPECT_EQ(cache->PipelinesBuilt(), 0u);
        EXPECT_EQ(RenderTraceReader::Since().Counted(RenderTrace::Counter::GfxPipeFail), 1u);
        // The fault refers to the attempts counter of this round, so it has to be removed before
        // the counter goes out of scope.
        InjectedFaults() = {};
    }
}

// Prepares a draw the way a worker does, but on the test thread: the key is made from a register
// snapshot with a selection and context of its own, the result goes into the draw's slot, and the
// status is published last. The cache can then take the pipeline from the slot as long as the live
// state still matches it.
class PreparedLookupTest : public PipelineLookupTest {
protected:
    // A worker's selection over a snapshot of the registers as they are now.
    bool Prepare(PreparedDraw& draw) {
        // A copy, so that changes the test makes to the live registers afterwards do not reach the
        // selection. It is a member because the selection works through a pointer to it.
        snapshot = std::make_unique<AmdGpu::Regs>(regs);
        PipelineSelection worker{};
        worker.regs = snapshot.get();
        worker.prepare_context = &context;
        context.Reset();
        const bool ready = cache->PrepareGraphicsPipeline(worker);
        if (ready) {
            // Recorded before the status is published, since a reader that finds Ready goes on to
            // use the contents. The live register hash is stored with the draw and compared when
            // it is used.
            RecordPreparedDraw(draw, context, worker.key, corvane->register_state_hash, arena);
        }
        draw.Publish(ready ? PreparedDraw::Ready : PreparedDraw::Failed);
        return ready;
    }

    PrepareContext context;
    FlatArena arena;
    std::unique_ptr<AmdGpu::Regs> snapshot;
};

TEST_F(PreparedLookupTest, ReadyDrawsGiveTheirPipelineAndChangesFallBack) {
    PreparedDraw draw;
    // Nothing compiled yet: the worker fails and the normal lookup builds.
    EXPECT_FALSE(Prepare(draw));
    EXPECT_EQ(draw.Status(), PreparedDraw::Failed);
    GraphicsPipeline* pipeline = Lookup(&draw);
    ASSERT_NE(pipeline, nullptr);
    // The pipeline came from the normal lookup, so no prepared draw is current.
    EXPECT_EQ(cache->CurrentPrepared(), nullptr);

    ASSERT_TRUE(Prepare(draw));
    EXPECT_EQ(draw.num_stages, 2u);
    EXPECT_EQ(cache->TryPreparedPipeline(draw), pipeline);
    EXPECT_EQ(Lookup(&draw), pipeline);
    EXPECT_EQ(cache->CurrentPrepared(), &draw);

    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    // Each case breaks one condition for using the slot: its status, the register hash, or a user
    // data value read while preparing. The user data change leaves the hash alone, so the values
    // themselves must be compared.
    const Case cases[] = {
        {"failed", [&] { draw.status = PreparedDraw::Failed; },
         [&] { draw.status = PreparedDraw::Ready; }},
        {"register hash", [&] { ++corvane->register_state_hash; },
         [&] { --corvane->register_state_hash; }},
        {"user data", [&] { ++regs[Pgm(HwStage::Fragment) + 4]; },
         [&] { --regs[Pgm(HwStage::Fragment) + 4]; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(cache->TryPreparedPipeline(draw), nullptr);
        EXPECT_NE(Lookup(&draw), nullptr);
        EXPECT_EQ(cache->CurrentPrepared(), nullptr);
        c.undo();
        // Trying a prepared draw neither uses it up nor spoils it: with the change undone the same
        // slot gives the same pipeline.
        EXPECT_EQ(cache->TryPreparedPipeline(draw), pipeline);
    }

    // A key never built: nothing from the prepared draw, then the lookup builds it.
    SetTarget(0, 14, 7);
    ASSERT_TRUE(Prepare(draw) || draw.status == PreparedDraw::Failed);
    if (draw.status == PreparedDraw::Ready) {
        EXPECT_EQ(cache->TryPreparedPipeline(draw), nullptr);
    }
    EXPECT_NE(Lookup(&draw), nullptr);
    EXPECT_EQ(cache->CurrentPrepared(), nullptr);
}

// Preparation has to give up cleanly on what it cannot do, here a tessellation stage and user data
// that points to unmapped memory. The live registers then still go through the normal lookup.
TEST_F(PreparedLookupTest, TessellationAndUnmappedUserDataFailPreparation) {
    ASSERT_NE(Lookup(), nullptr);
    PreparedDraw draw;
    regs[R::VgtShaderStagesEn] = 1u << 2;
    EXPECT_FALSE(Prepare(draw));
    regs[R::VgtShaderStagesEn] = 0;

    VelmoraRuntime::Rebind();
    // The read below can only be recovered through this slot. Without it the fault handler would
    // find nothing armed and end the process.
    ASSERT_NE(VelmoraRuntime::FaultRecoverSlot(), nullptr);
    u32* vs_ud = &regs[Pgm(HwStage::Vertex) + 4];
    vs_ud[10] = 0x10; // the fetch subroutine's address, unmapped
    vs_ud[11] = 0;
    EXPECT_FALSE(Prepare(draw));
    EXPECT_TRUE(context.failed);
    // The handler clears the slot before it jumps back, and nothing may have armed it again by the
    // time preparation returns.
    EXPECT_EQ(runtime_fault_recover, nullptr);
}

// The workers prepare a submission's draws from the registers the command processor will have:
// the slot gives the pipeline the live lookup would, with the fetch shader's vertex input read
// ahead. A draw behind a packet that writes guest memory is left to the live lookup.
TEST_F(PreparedLookupTest, WorkersPrepareDrawsUpToAGuestMemoryWrite) {
    GraphicsPipeline* pipeline = Lookup();
    ASSERT_NE(pipeline, nullptr);
    // Builds a type 3 packet: 3 in the top two bits, the body length less one from bit 16 and the
    // opcode from bit 8. A body of two words stores the count 1. The body must not be empty, or
    // the subtraction would wrap.
    const auto type3 = [](AmdGpu::PM4ItOpcode opcode, std::initializer_list<u32> body) {
        std::vector<u32> packet{(3u << 30) | (static_cast<u32>(body.size() - 1) << 16) |
                                (static_cast<u32>(opcode) << 8)};
        packet.insert(packet.end(), body.begin(), body.end());
        return packet;
    };
    const std::vector<u32> draw = type3(AmdGpu::PM4ItOpcode::DrawIndexAuto, {3, 2});
    const std::vector<u32> write = type3(AmdGpu::PM4ItOpcode::WriteData, {0x500, 0x1000, 0, 1});
    // Draw, memory write, draw. The second draw equals the first, so the write between them is all
    // that can make its preparation differ.
    std::vector<u32> dcb = draw;
    dcb.insert(dcb.end(), write.begin(), write.end());
    dcb.insert(dcb.end(), draw.begin(), draw.end());

    // The variable is set only around the constructor, so the worker count does not leak into
    // later tests.
    setenv("VELMORA_PREP_WORKERS", "1", 1);
    DrawPreparation prep{cache.get()};
    unsetenv("VELMORA_PREP_WORKERS");
    auto submission = prep.Build(dcb);
    ASSERT_EQ(submission->num_draws, 2u);
    // The draws are enqueued under submission 0 and start from the registers and hash passed to
    // BeginSubmission. WaitIdle lets the workers finish, so that the status read below is final.
    prep.Enqueue(0, submission);
    prep.BeginSubmission(0, regs, corvane->register_state_hash);
    prep.WaitIdle();
    // The live side applies the draw packet as the worker did.
    AmdGpu::Corvane::ApplyGraphicsRegisterPacket(
        regs, reinterpret_cast<const AmdGpu::PM4Header*>(draw.data()), corvane->register_state_hash,
        nullptr);

    const PreparedDraw* first = prep.NextDraw();
    ASSERT_EQ(first->Status(), PreparedDraw::Ready);
    EXPECT_EQ(first->regs_hash, corvane->register_state_hash);
    EXPECT_EQ(first->num_stages, 2u);
    EXPECT_EQ(cache->TryPreparedPipeline(*first), pipeline);
    const PreparedVertexInputs& inputs = first->vertex_inputs;
    ASSERT_TRUE(inputs.valid);
    // Two attributes of one V#, the second 16 bytes in: one merged range for both.
    ASSERT_EQ(inputs.num_attributes, 2u);
    EXPECT_EQ(inputs.buffers[0].base_address(), VertexBase);
    EXPECT_EQ(inputs.buffers[1].base_address(), VertexBase + 16);
    EXPECT_EQ(inputs.bindings[1].stride, 32u);
    EXPECT_EQ(inputs.attributes[0].format, vk::Format::eR32G32B32A32Sfloat);
    ASSERT_EQ(inputs.num_ranges, 1u);
    EXPECT_EQ(inputs.ranges[0].begin, VertexBase);
    // The second attribute starts 16 bytes in and spans 64 records of 32 bytes, so the merged
    // range ends at 16 + 2048 = 2064 bytes past the base.
    EXPECT_EQ(inputs.ranges[0].end, VertexBase + 16 + 32 * 64);
    EXPECT_EQ(inputs.range_index[0], 0u);
    EXPECT_EQ(inputs.range_index[1], 0u);
    EXPECT_NE(inputs.hash, 0u);

    const PreparedDraw* second = prep.NextDraw();
    // The first draw is used as Ready and this one is left NotPrepared, since the write before it
    // could change memory that preparation reads. The null that follows marks the end of the two
    // draws.
    EXPECT_EQ(second->Status(), PreparedDraw::NotPrepared);
    EXPECT_EQ(prep.NextDraw(), nullptr);
    prep.EndSubmission();
}

// A second cache over the first one's store: the blocking warm-up preloads the pipeline, and the
// same registers then find it without a compile and draw the same pixels.
TEST_F(PipelineLookupTest, WarmUpServesTheNextCacheWithoutCompiles) {
    EXPECT_FALSE(cache->CheckCacheProfile()); // a new store
    // The order fixes the permutation numbers: the float target gives fragment permutation 0,
    // unorm gives 1. Both pipelines are stored, which is why the warm-up reports 2 of 2.
    SetTarget(0, 14, 7);
    ASSERT_NE(Lookup(), nullptr);
    SetTarget(0, 10, 0);
    GraphicsPipeline* built = Lookup();
    ASSERT_NE(built, nullptr);
    const auto draw = [&](GraphicsPipeline* pipeline) {
        const std::array<f32, 4> color{51 / 255.0f, 102 / 255.0f, 153 / 255.0f, 204 / 255.0f};
        return DrawFrame(scheduler, vk::Format::eR8G8B8A8Unorm, 4,
                         vk::ClearColorValue{std::array<f32, 4>{0, 0, 0, 0}},
                         {DrawPass{pipeline->Handle(), pipeline, Triangle(color)}});
    };
    const Frame first = draw(built);
    // The cache goes before the store is closed, and both before the next cache, so that the
    // second run starts from what was written to disk.
    cache.reset();
    Store().Close();

    cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
    testing::internal::CaptureStdout();
    cache->WarmUp({});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Pipeline warm-up: 2 of 2 pipelines in "), std::string::npos) << out;
    const u32 compiles = g_velmoraport_compiles;
    GraphicsPipeline* warmed = Lookup();
    ASSERT_NE(warmed, nullptr);
    EXPECT_EQ(g_velmoraport_compiles, compiles);
    // Preloaded pipelines do not count as built. A zero here shows that the lookup was served by
    // the warm-up.
    EXPECT_EQ(cache->PipelinesBuilt(), 0u);
    EXPECT_EQ(Permutations(PsHash), 2);
    const Frame second = draw(warmed);
    EXPECT_EQ(second.color, first.color);
    EXPECT_EQ(second.depth, first.depth);
}

// A stored pipeline whose module went missing is not preloaded; the lookup builds it again.
TEST_F(PipelineLookupTest, WarmUpLeavesWhatItCannotLoadToTheLookups) {
    EXPECT_FALSE(cache->CheckCacheProfile());
    SetTarget(0, 14, 7);
    ASSERT_NE(Lookup(), nullptr);
    SetTarget(0, 10, 0);
    ASSERT_NE(Lookup(), nullptr);
    cache.reset();
    Store().Close();
    std::filesystem::remove(GameFolder() / (ShaderBinaryName(PsHash, 1) + ".spv"));

    cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
    testing::internal::CaptureStdout();
    cache->WarmUp({});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Pipeline warm-up: 1 of 2 pipelines in "), std::string::npos) << out;
    EXPECT_NE(Logged().find("1 stale pipelines were found"), std::string::npos);
    // The first run's first lookup made the fragment shader's permutation 0, the second its
    // permutation 1, whose module is gone.
    const u32 compiles = g_velmoraport_compiles;
    SetTarget(0, 14, 7);
    ASSERT_NE(Lookup(), nullptr);
    // The float pipeline uses permutation 0, whose module is still stored, so it was warmed. Only
    // the unorm pipeline below has to be compiled and built.
    EXPECT_EQ(g_velmoraport_compiles, compiles);
    SetTarget(0, 10, 0);
    ASSERT_NE(Lookup(), nullptr);
    EXPECT_GT(g_velmoraport_compiles, compiles);
    EXPECT_EQ(cache->PipelinesBuilt(), 1u);
}

} // namespace

namespace {

// A first run's store damaged one way, then two starts over it. The first start refuses what
// the damage touches without a crash, the lookups build it again from the guest code and store
// it again; the second start loads every pipeline from the store. All draw the first run's
// pixels.
class DamagedStoreTest : public PipelineLookupTest {
protected:
    // The same triangle, colour and clear value each time, so that frames of different starts can
    // be compared byte for byte.
    Frame Draw(GraphicsPipeline* pipeline) {
        const std::array<f32, 4> color{51 / 255.0f, 102 / 255.0f, 153 / 255.0f, 204 / 255.0f};
        return DrawFrame(scheduler, vk::Format::eR8G8B8A8Unorm, 4,
                         vk::ClearColorValue{std::array<f32, 4>{0, 0, 0, 0}},
                         {DrawPass{pipeline->Handle(), pipeline, Triangle(color)}});
    }
    // A new cache over the store, warmed up; what the warm-up printed and logged.
    std::string Start() {
        // Destroying the cache and closing the store first makes the new cache read the files as
        // they are on disk, including damage done to them since the last run.
        cache.reset();
        Store().Close();
        cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
        (void)Logged();
        // The warm-up's summary goes to stdout and its warnings to stderr. Both are returned as
        // one string, and the log was emptied just before, so a search finds only text of this
        // start.
        testing::internal::CaptureStdout();
        cache->WarmUp({});
        return testing::internal::GetCapturedStdout() + Logged();
    }
    // Takes whole 32-bit words and drops trailing bytes: 10 bytes give 2 words. The copy also
    // avoids reading words through a char buffer that may not be aligned for them.
    static std::vector<u32> Words(const std::string& bytes) {
        std::vector<u32> words(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), words.size() * 4);
        return words;
    }
    static std::string Bytes(const std::vector<u32>& words) {
        return {reinterpret_cast<const char*>(words.data()), words.size() * 4};
    }
};

TEST_F(DamagedStoreTest, DamagedModuleWarmedTwice) {
    namespace fs = std::filesystem;
    // Permutation 1 is the one made for the unorm target, as that target is looked up second. The
    // other pipeline uses permutation 0 and still loads when this file is damaged.
    const fs::path spv = GameFolder() / (ShaderBinaryName(PsHash, 1) + ".spv");
    const fs::path meta = GameFolder() / (ShaderMetaName(StageId(PsHash, 1)) + ".meta");
    // The module cut before its last instruction, with a meta record whose checksum vouches for
    // it; its tag stays the original's, as no one without the store's key can make it again.
    const auto cut = [&] {
        std::vector<u32> words = Words(ReadFile(spv));
        // A SPIR-V module with a function body ends in OpFunctionEnd, which is a single word, so
        // removing one word removes exactly one instruction.
        words.pop_back();
        WriteFile(spv, Bytes(words));
        const std::string blob = ReadFile(meta);
        const auto stored = ReadShaderMeta({reinterpret_cast<const u8*>(blob.data()), blob.size()},
                                           "");
        ASSERT_TRUE(stored);
        const std::vector<u8> record =
            ShaderMetaRecord(*stored->info, stored->spec, stored->stage_id, stored->perm_idx,
                             {ModuleChecksum(words), stored->module_seal.tag});
        WriteFile(meta, {reinterpret_cast<const char*>(record.data()), record.size()});
    };
    struct Case {
        const char* what;
        std::function<void()> damage;
        bool refuse_pipelines; // the driver refuses what the first start builds
        const char* first_start;
        const char* warning;
    };
    const Case cases[] = {
        {"operand byte flipped",
         [&] {
             std::string bytes = ReadFile(spv);
             // Changes one bit in the middle and keeps the file's length, so the checksum in the
             // meta record is what no longer matches.
             bytes[bytes.size() / 2 + 1] ^= 0x10;
             WriteFile(spv, bytes);
         },
         false, "Pipeline warm-up: 1 of 2 pipelines in ",
         "skipped: module checksum does not match its meta record"},
        {"cut on an instruction boundary", cut, false, "Pipeline warm-up: 1 of 2 pipelines in ",
         "skipped: SPIR-V invalid"},
        {"refused by the driver", [] {}, true, "Pipeline warm-up: 0 of 2 pipelines in ",
         "Failed to create graphics pipeline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with an empty store. The cache and the store are shut down before the
        // folder is removed, so neither still works on files that disappear.
        cache.reset();
        Store().Close();
        fs::remove_all(GameFolder());
        cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
        EXPECT_FALSE(cache->CheckCacheProfile());
        SetTarget(0, 14, 7);
        ASSERT_NE(Lookup(), nullptr);
        SetTarget(0, 10, 0);
        GraphicsPipeline* built = Lookup();
        ASSERT_NE(built, nullptr);
        const Frame reference = Draw(built);
        cache.reset();
        Store().Close();
        // Keeps the undamaged module, to be compared later with the one that is stored again.
        const std::string module = ReadFile(spv);
        c.damage();

        if (c.refuse_pipelines) {
            InjectedFaults().create = [] { return vk::Result::eErrorInitializationFailed; };
        }
        std::string out = Start();
        // The driver's refusal is limited to the warm-up; the lookups below must be able to build.
        InjectedFaults() = {};
        EXPECT_NE(out.find(c.first_start), std::string::npos) << out;
        EXPECT_NE(out.find(c.warning), std::string::npos) << out;
        if (c.refuse_pipelines) {
            // The refused permutations left their programs: nothing reuses their modules.
            for (const u64 hash : {VsHash, PsHash}) {
                for (const Program::Module& slot : cache->FindProgram(hash)->modules) {
                    EXPECT_FALSE(slot.module) << std::hex << hash;
                }
            }
        }
        u32 compiles = g_velmoraport_compiles;
        SetTarget(0, 14, 7);
        ASSERT_NE(Lookup(), nullptr);
        SetTarget(0, 10, 0);
        GraphicsPipeline* rebuilt = Lookup();
        ASSERT_NE(rebuilt, nullptr);
        // The damaged entry may not be used by the lookup either. A higher compile count proves
        // that the shader was translated again.
        EXPECT_GT(g_velmoraport_compiles, compiles) << "compiled again from the guest code";
        Frame frame = Draw(rebuilt);
        EXPECT_EQ(frame.color, reference.color);
        EXPECT_EQ(frame.depth, reference.depth);

        // The second start runs over the repaired store. All pipelines must load with no entry
        // stale or skipped, and the lookups after it may neither compile nor build.
        out = Start();
        EXPECT_NE(out.find("Pipeline warm-up: 2 of 2 pipelines in "), std::string::npos) << out;
        EXPECT_EQ(out.find("stale"), std::string::npos) << out;
        EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
        if (!c.refuse_pipelines) {
            EXPECT_EQ(ReadFile(spv), module) << "the module is stored again under its name";
        }
        compiles = g_velmoraport_compiles;
        SetTarget(0, 14, 7);
        ASSERT_NE(Lookup(), nullptr);
        SetTarget(0, 10, 0);
        GraphicsPipeline* warmed = Lookup();
        ASSERT_NE(warmed, nullptr);
        EXPECT_EQ(g_velmoraport_compiles, compiles);
        EXPECT_EQ(cache->PipelinesBuilt(), 0u);
        frame = Draw(warmed);
        EXPECT_EQ(frame.color, reference.color);
        EXPECT_EQ(frame.depth, reference.depth);
    }
}

// A draw whose pipeline the driver refuses with a module from the store: the stages are
// translated again from the game's code, the pipeline is built from them and the draw drawn.
TEST_F(DamagedStoreTest, APipelineRefusedWithStoredModulesIsBuiltFromTheGameCode) {
    namespace fs = std::filesystem;
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        cache.reset();
        Store().Close();
        fs::remove_all(GameFolder());
        // The first run is synchronous in both rounds, so each lookup here returns its pipeline
        // directly. The mode under test is set after the restart.
        VelmoraSettings::Get()->async_shaders = false;
        cache = std::make_unique<PipelineCache>(Device(), scheduler, corvane.get(), 16);
        EXPECT_FALSE(cache->CheckCacheProfile());
        SetTarget(0, 14, 7);
        ASSERT_NE(Lookup(), nullptr);
        SetTarget(0, 10, 0);
        GraphicsPipeline* built = Lookup();
        ASSERT_NE(built, nullptr);
        const Frame reference = Draw(built);
        // Without the second pipeline's record the start warms the first pipeline only, and
        // the second one's draw builds with the vertex module the store gave.
        const fs::path record =
            GameFolder() / (GraphicsRecordName(cache->Selection().key.Hash()) + ".key");
        cache.reset();
        Store().Close();
        // Without this check a wrong record name would leave both pipelines in the store, and the
        // draw below would never reach the failing creation.
        ASSERT_TRUE(fs::remove(record));
        const std::string out = Start();
        EXPECT_NE(out.find("Pipeline warm-up: 1 of 1 pipelines in "), std::string::npos) << out;

        VelmoraSettings::Get()->async_shaders = async;
        std::atomic<u32> attempts{0};
        InjectedFaults().create = [&] {
            // Fails the first attempt and all its retries, which is one complete creation with the
            // stored module. The next attempt belongs to a second creation and succeeds.
            return ++attempts <= 1 + PipelineCreateRetries ? vk::Result::eErrorInitializationFailed
                                                           : vk::Result::eSuccess;
        };
        GraphicsPipeline* rebuilt = LookupUntilPublished(*cache);
        InjectedFaults() = {};
        VelmoraSettings::Get()->async_shaders = false;
        ASSERT_NE(rebuilt, nullptr);
        EXPECT_GT(attempts, 1 + PipelineCreateRetries);
        // The stored vertex module fills one slot and the new translation another, so the refused
        // module was replaced rather than tried again.
        EXPECT_EQ(Permutations(VsHash), 2) << "the vertex stage translated again";
        const Frame frame = Draw(rebuilt);
        EXPECT_EQ(frame.color, reference.color);
        EXPECT_EQ(frame.depth, reference.depth);
    }
}

} // namespace
