/*
 * Checks the shaders built into the driver from their dwords to valid SPIR-V. A small table pairs
 * each program's source dwords with the copy that GetEmbeddedShaders provides, and most tests walk
 * that table. They compare the code with assembled fixtures, check where the copies lie, and
 * translate the copies with the recompiler. The stage records and the writers that load them are
 * checked against the same copies.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "embedded_shaders.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/recompiler.h"
#include "support/spirv_validate.h"
#include "video_core/amdgpu/binary_info.h"

namespace Libraries::GnmDriver {
namespace {

using Shader::HwStage;
using Shader::SwStage;

struct Program {
    std::string fixture;
    std::span<const u32> dwords; // as the driver ships them
    // Points into the storage behind GetEmbeddedShaders and is not owned here.
    const u32* copy;
    // Counted in dwords from the start of the program, so it is also the length of everything
    // before the block.
    u32 info_dword; // where the binary-info block starts
    HwStage hw;
    SwStage sw;
};

std::vector<Program> Programs() {
    const EmbeddedShaders& shaders = GetEmbeddedShaders();
    return {
        {"pixel0", EmbeddedPixelShader0, shaders.pixel[0], 8, HwStage::Fragment,
         SwStage::Fragment},
        {"pixel1", EmbeddedPixelShader1, shaders.pixel[1], 6, HwStage::Fragment,
         SwStage::Fragment},
        {"vertex0", EmbeddedVertexShader0, shaders.vertex, 16, HwStage::Vertex, SwStage::Vertex},
    };
}

// The code as LLVM writes it: an export's disabled sources are zero.
std::vector<u32> WithDisabledExportSourcesZeroed(std::span<const u32> code) {
    std::vector<u32> words(code.begin(), code.end());
    // Stops one word early because an export takes two words and the second is changed through i +
    // 1.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if ((words[i] >> 26) != 0x3E) { // EXP
            continue;
        }
        // The low four bits of the first word enable the sources, and the second word holds one
        // byte for each. With an enable mask of 3, sources 2 and 3 are off and the top 16 bits of
        // the second word are cleared.
        for (u32 source = 0; source < 4; ++source) {
            if (((words[i] >> source) & 1) == 0) {
                words[i + 1] &= ~(0xFFu << (8 * source));
            }
        }
        // Skips the export's second word, which holds register numbers and must not be tested as
        // an instruction.
        ++i;
    }
    return words;
}

TEST(GnmEmbeddedShaders, CodeIsWhatLlvmAssembles) {
    for (const Program& p : Programs()) {
        // Leaves out the first two dwords and the info block. For pixel0 that means 6 dwords
        // starting at dword 2.
        const std::span<const u32> code = p.dwords.subspan(2, p.info_dword - 2);
        EXPECT_EQ(WithDisabledExportSourcesZeroed(code),
                  std::vector<u32>(FindFixture(k_embedded_shaders, p.fixture).begin(),
                                   FindFixture(k_embedded_shaders, p.fixture).end()))
            << p.fixture;
    }
}

TEST(GnmEmbeddedShaders, CopiesLieLowAndCarryTheirBlocks) {
    for (const Program& p : Programs()) {
        const u64 address = reinterpret_cast<u64>(p.copy);
        // The writers refuse a record whose high address word is not zero, so the copies must lie
        // below 4 GiB.
        EXPECT_LT(address, u64{1} << 32) << p.fixture;
        // A record stores the address shifted right by 8, which would lose the low bits of a copy
        // that is not aligned to 256 bytes.
        EXPECT_EQ(address % 256, 0u) << p.fixture;
        EXPECT_TRUE(std::equal(p.dwords.begin(), p.dwords.end(), p.copy)) << p.fixture;
        // The second pixel shader's length word points past its block; the search scans.
        const AmdGpu::BinaryInfo* info = AmdGpu::SearchBinaryInfo(p.copy);
        // Fatal on purpose, since the lines below use the pointer.
        ASSERT_NE(info, nullptr) << p.fixture;
        EXPECT_EQ(reinterpret_cast<const u32*>(info), p.copy + p.info_dword) << p.fixture;
        // The length is in bytes: pixel0 has its block at dword 8 and reports 32.
        EXPECT_EQ(info->Length(), p.info_dword * 4) << p.fixture;
    }
}

TEST(GnmEmbeddedShaders, StageRecords) {
    const EmbeddedShaders& shaders = GetEmbeddedShaders();
    // Gives the address divided by 256, the form used in word 0. The cast to 32 bits loses nothing
    // for copies below 4 GiB.
    const auto high = [](const u32* copy) { return reinterpret_cast<u64>(copy) >> 8; };
    const std::array<u32, 12> pixel0{static_cast<u32>(high(shaders.pixel[0])), 0, 0x000C0000, 4,
                                     0, 4, 2, 2, 0, 0, 0x10, 0xF};
    const std::array<u32, 12> pixel1{static_cast<u32>(high(shaders.pixel[1])), 0, 0x2000, 0, 0,
                                     2, 2, 2, 0, 0, 0x10, 3};
    const std::array<u32, 7> vertex0{static_cast<u32>(high(shaders.vertex)), 0, 0x000C0000, 4,
                                     0, 4, 0};
    EXPECT_EQ(shaders.pixel_records[0], pixel0);
    EXPECT_EQ(shaders.pixel_records[1], pixel1);
    EXPECT_EQ(shaders.vertex_record, vertex0);
}

TEST(GnmEmbeddedShaders, WritersLoadTheRecords) {
    const EmbeddedShaders& shaders = GetEmbeddedShaders();
    for (u32 id = 0; id < 2; ++id) {
        // Four dwords more than the 40 that the pixel writer fills, so an overrun would show.
        std::vector<u32> written(44, 0xDEADBEEF);
        std::vector<u32> expected(44, 0xDEADBEEF);
        // The size of 0 and the modifier 0x1234 have no effect: the result must equal that of the
        // plain writer called with the record and a size of 40.
        EXPECT_EQ(sceGnmSetEmbeddedPsShader(written.data(), 0, id, 0x1234), 0);
        EXPECT_EQ(sceGnmSetPsShader(expected.data(), 40, shaders.pixel_records[id].data()), 0);
        EXPECT_EQ(written, expected) << id;
    }
    std::vector<u32> written(33, 0xDEADBEEF);
    std::vector<u32> expected(33, 0xDEADBEEF);
    // The modifier 0x40 would change a register in the plain vertex writer. The expected buffer is
    // written with modifier 0, so the embedded writer has to ignore it.
    EXPECT_EQ(sceGnmSetEmbeddedVsShader(written.data(), 0, 0, 0x40), 0);
    EXPECT_EQ(sceGnmSetVsShader(expected.data(), 29, shaders.vertex_record.data(), 0), 0);
    EXPECT_EQ(written, expected);

    // There are two pixel programs and one vertex program, so ids 2 and 1 are the first ones out
    // of range.
    std::vector<u32> untouched(44, 0xDEADBEEF);
    EXPECT_EQ(sceGnmSetEmbeddedPsShader(untouched.data(), 40, 2, 0), ErrorUnknownShader);
    EXPECT_EQ(sceGnmSetEmbeddedVsShader(untouched.data(), 29, 1, 0), ErrorUnknownShader);
    EXPECT_EQ(untouched, std::vector<u32>(44, 0xDEADBEEF));
}

TEST(GnmEmbeddedShaders, TranslateToValidSpirv) {
    for (const Program& p : Programs()) {
        // The recompiler gets the program from its first dword up to the info block, unlike the
        // fixture comparison, which starts at dword 2.
        const std::span<const u32> code{p.copy, p.info_dword};
        Shader::Info info{p.hw, p.sw, 0xE3B0 + static_cast<u64>(p.sw), {}};
        Shader::RuntimeInfo runtime{p.sw, p.hw};
        // The runtime info has to match the stage: a pixel shader needs its colour target
        // described, a vertex shader its number of outputs.
        if (p.sw == SwStage::Fragment) {
            auto& fs = runtime.fs_info;
            fs.num_samples = 1;
            // Target 0: RGBA8 unorm written as packed halves, or RG32 float written as words.
            fs.color_buffers[0].format =
                p.fixture == "pixel0" ? 10u | 4u << 13 : 11u | 7u << 6 | 2u << 13;
            fs.color_buffers[0].swizzle = {0, 1, 2, 3};
        } else {
            runtime.vs_info.num_outputs = 1;
        }
        Shader::Profile profile;
        Shader::Pools pools;
        Shader::IR::Program program = Shader::TranslateProgram(code, pools, info, runtime, profile);
        Shader::Backend::Bindings bindings{};
        const std::vector<u32> spirv =
            Shader::Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
        // The validator's result is compared as text, so a failure prints it next to the program's
        // name.
        EXPECT_EQ(Shader::Backend::SPIRV::TestSupport::Validate(spirv), "") << p.fixture;
    }
}

} // namespace
} // namespace Libraries::GnmDriver
