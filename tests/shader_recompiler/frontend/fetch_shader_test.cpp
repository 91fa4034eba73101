#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fetch_programs.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {
namespace {

constexpr u32 kCodeReg = 10;

// A vertex stage whose user data points at a copy of a fetch subroutine and a descriptor table.
struct Stage {
    explicit Stage(std::string_view program) {
        const std::span<const u32> words = FindFixture(k_fetch_programs, program);
        code.assign(words.begin(), words.end());
        // V# 0 at table dword 0, V# 1 at table dword 4.
        table = {0x1000, 0x00100000, 0xFFFFFFFF, 0x00000000,
                 0xFFFFFFFF, 0x123400FF, 0x100, 0x7 << 12 | 4 << 15};
        user_data.fill(0);
        SetPointer(2, table.data());
        SetPointer(kCodeReg, code.data());
        // A V# held in s4-s7 directly.
        user_data[4] = 0x2000;
        user_data[5] = 0x00200000;
        user_data[6] = 0x40;
        user_data[7] = 0x12345678;
        info = Info{HwStage::Vertex, SwStage::Vertex, 1, user_data};
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = kCodeReg;
    }
    // The user data holds pointers into this object: a copy would point into the original.
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    void SetPointer(u32 reg, const void* pointer) {
        const u64 address = reinterpret_cast<u64>(pointer);
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(address >> 32);
    }

    std::vector<u32> code;
    std::array<u32, 8> table;
    std::array<u32, 16> user_data;
    Info info;
};

TEST(FetchShader, ParsesAttributesFromTheSubroutine) {
    Stage stage{"fetch_basic"};
    const std::optional<FetchShaderData> data = ParseFetchShader(stage.info);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->code_bytes, stage.code.size() * 4);
    EXPECT_EQ(data->vertex_offset_reg, 0xFF);
    EXPECT_EQ(data->instance_offset_reg, 0xFF);
    const std::vector<VertexAttribute> expected{
        {0, 4, 4, 2, 0, 0, 0, 0, 0},
        {1, 8, 2, 2, 4, 1, 8, 11, 7},
        // s[4:7] were never loaded: the V# is the user data itself.
        {2, 10, 1, UserDataTable, 4, 0, 4, 0, 0},
    };
    EXPECT_EQ(data->attributes, expected);

    const Stage offsets_stage{"fetch_offsets"};
    const std::optional<FetchShaderData> offsets = ParseFetchShader(offsets_stage.info);
    EXPECT_EQ(offsets->vertex_offset_reg, 8);
    EXPECT_EQ(offsets->instance_offset_reg, 9);
    EXPECT_TRUE(offsets->attributes.empty());

    Stage return_only{"fetch_return_only"};
    EXPECT_EQ(ParseFetchShader(return_only.info)->code_bytes, 4u);

    return_only.info.has_fetch_shader = false;
    EXPECT_FALSE(ParseFetchShader(return_only.info).has_value());
}

TEST(FetchShader, SharpsComeFromTheTableOrTheUserData) {
    Stage stage{"fetch_basic"};
    const FetchShaderData data = *ParseFetchShader(stage.info);
    // Plain format load: the V# as stored.
    AmdGpu::Buffer sharp = data.attributes[0].GetSharp(stage.info);
    EXPECT_EQ(sharp.raw[0], 0x0010000000001000ull);
    EXPECT_EQ(sharp.raw[1], 0x00000000FFFFFFFFull);
    // Typed load: offset 8 added to the 40-bit base (wrapping), its own formats replace the V#'s.
    sharp = data.attributes[1].GetSharp(stage.info);
    EXPECT_EQ(sharp.raw[0], 0x1234000000000007ull);
    EXPECT_EQ(sharp.data_format(), 11u);
    EXPECT_EQ(sharp.num_format(), 7u);
    EXPECT_EQ(sharp.raw[1] & 0xFFFFFFFF, 0x100u);
    // V# held in s4-s7.
    sharp = data.attributes[2].GetSharp(stage.info);
    EXPECT_EQ(sharp.raw[0], 0x0020000000002004ull);
    EXPECT_EQ(sharp.raw[1], 0x1234567800000040ull);
}

// Guest addresses are 48 bits: what the game keeps in the upper 16 bits of the subroutine's and
// the table's pointers is not part of them.
TEST(FetchShader, PointersUseTheirLow48Bits) {
    Stage stage{"fetch_basic"};
    stage.user_data[kCodeReg + 1] |= 0xABCD0000;
    stage.user_data[3] |= 0x12340000;
    stage.info = Info{HwStage::Vertex, SwStage::Vertex, 1, stage.user_data};
    stage.info.has_fetch_shader = true;
    stage.info.fetch_shader_sgpr_base = kCodeReg;
    const std::optional<FetchShaderData> data = ParseFetchShader(stage.info);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->code_bytes, stage.code.size() * 4);
    EXPECT_EQ(data->attributes.size(), 3u);
    EXPECT_EQ(data->attributes[0].GetSharp(stage.info).raw[0], 0x0010000000001000ull);
}

TEST(FetchShader, CacheHitsUntilTheCodeChanges) {
    Stage stage{"fetch_basic"};
    const FetchShaderData first = *ParseFetchShader(stage.info);
    const std::size_t entries = FetchShaderCacheSize();
    EXPECT_EQ(*ParseFetchShader(stage.info), first);
    EXPECT_EQ(FetchShaderCacheSize(), entries);
    // Point the second scalar load at table dword 8 instead of 4: parsed again, entry replaced.
    stage.code[1] = (stage.code[1] & ~0xFFu) | 8;
    const FetchShaderData changed = *ParseFetchShader(stage.info);
    EXPECT_EQ(changed.attributes[1].table_dword, 8);
    EXPECT_EQ(FetchShaderCacheSize(), entries);
}

// Instructions are fetched by dword: an address with its low bits set reads the dword it is in
// (it was once read at that address, misaligned).
TEST(FetchShader, AddressLowBitsAreNotUsed) {
    Stage stage{"fetch_basic"};
    const FetchShaderData aligned = *ParseFetchShader(stage.info);
    stage.SetPointer(kCodeReg, reinterpret_cast<const u8*>(stage.code.data()) + 2);
    EXPECT_EQ(GetFetchShaderCode(stage.info, kCodeReg), stage.code.data());
    EXPECT_EQ(*ParseFetchShader(stage.info), aligned);
}

TEST(FetchShader, CacheIsEmptiedAtItsLimit) {
    std::thread worker([] {
        const std::span<const u32> ret = FindFixture(k_fetch_programs, "fetch_return_only");
        std::vector<u32> codes(4097, ret[0]);
        std::array<u32, 16> user_data{};
        Info info{HwStage::Vertex, SwStage::Vertex, 1, user_data};
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr_base = kCodeReg;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const u64 address = reinterpret_cast<u64>(&codes[i]);
            user_data[kCodeReg] = static_cast<u32>(address);
            user_data[kCodeReg + 1] = static_cast<u32>(address >> 32);
            ASSERT_TRUE(ParseFetchShader(info).has_value());
            EXPECT_EQ(FetchShaderCacheSize(), i < 4096 ? i + 1 : 1);
        }
    });
    worker.join();
}

TEST(FetchShader, SnapshotAnswersForItsInfoOnAnotherThread) {
    Stage stage{"fetch_basic"};
    FetchShaderSnapshot snapshot;
    snapshot.Capture(stage.info);
    ASSERT_TRUE(snapshot.data.has_value());
    ASSERT_EQ(snapshot.sharps.size(), 3u);
    const FetchShaderData captured = *snapshot.data;
    const AmdGpu::Buffer sharp0 = snapshot.sharps[0];

    // The game rewrites the code and the descriptors after the capture.
    stage.code[3] = stage.code[5];
    stage.code[4] = stage.code[6];
    stage.table[0] = 0xDEAD0000;
    Stage other{"fetch_offsets"};

    std::thread worker([&] {
        const ScopedFetchShaderSnapshot guard{snapshot};
        EXPECT_EQ(*ParseFetchShader(stage.info), captured);
        EXPECT_EQ(captured.attributes[0].GetSharp(stage.info), sharp0);
        // Another Info is answered from its own data.
        EXPECT_EQ(ParseFetchShader(other.info)->vertex_offset_reg, 8);
    });
    worker.join();
    EXPECT_EQ(ActiveFetchShaderSnapshot(), nullptr);
    {
        const ScopedFetchShaderSnapshot guard{snapshot};
        VertexAttribute missing = captured.attributes[0];
        missing.first_vgpr = 40;
        EXPECT_EXIT(missing.GetSharp(stage.info), testing::ExitedWithCode(23),
                    "Unreachable code!\nFetch attribute missing from compiler snapshot");
    }
    EXPECT_NE(*ParseFetchShader(stage.info), captured);

    // A snapshot without data answers "no subroutine" but leaves the V#s to guest memory.
    FetchShaderSnapshot empty;
    empty.info = &stage.info;
    {
        const ScopedFetchShaderSnapshot guard{empty};
        EXPECT_FALSE(ParseFetchShader(stage.info).has_value());
        EXPECT_EQ(captured.attributes[0].GetSharp(stage.info).raw[0] & 0xFFFFFFFF, 0xDEAD0000u);
    }
}

TEST(FetchShaderDeathTest, RefusesWhatItCannotFollow) {
    const auto stops = testing::ExitedWithCode(23);
    Stage bad_add{"fetch_bad_add"};
    EXPECT_EXIT(ParseFetchShader(bad_add.info), stops, "fetch_shader.cpp:[0-9]+ Parse");
    // Code that never returns is not followed past the subroutine bound.
    Stage runaway{"fetch_runaway"};
    runaway.code.assign(4200, runaway.code[0]);
    runaway.SetPointer(kCodeReg, runaway.code.data());
    runaway.info.user_data = runaway.user_data;
    EXPECT_EXIT(ParseFetchShader(runaway.info), stops, "runs past the end of the code");
    // The code address must lie in the user data.
    Stage short_ud{"fetch_return_only"};
    short_ud.info.fetch_shader_sgpr_base = 15;
    EXPECT_EXIT(ParseFetchShader(short_ud.info), stops, "User data register 15 out of range");
}

} // namespace
} // namespace Shader::Gcn
