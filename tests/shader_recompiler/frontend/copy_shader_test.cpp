/*
 * Runs ParseCopyShader over prepared programs and checks the map it builds from ring offsets to
 * export target and component, plus the counts that go with it. Parse finds a program's words by
 * name and hands them on; a program the parser cannot follow has to end the process with code 23.
 */
#include <gtest/gtest.h>

#include "copy_shader_programs.h"
#include "shader_recompiler/frontend/copy_shader.h"

namespace Shader {
namespace {

using Map = std::map<u32, std::pair<IR::Attribute, u32>>;

// Keeps the raw export numbers readable in the tables: 12 and 13 are positions here, 32 and up are
// parameters.
IR::Attribute Target(u32 target) {
    return static_cast<IR::Attribute>(target);
}

CopyShaderData Parse(std::string_view name) {
    return ParseCopyShader(FindFixture(k_copy_shader_programs, name));
}

TEST(CopyShader, MapsRingOffsetsToExportedComponents) {
    const CopyShaderData data = Parse("ring_map");
    const Map expected{
        {0x0, {Target(12), 0}},   {0x100, {Target(12), 1}}, {0x204, {Target(12), 2}},
        {0x300, {Target(12), 3}}, {0x400, {Target(32), 0}}, {0xF00, {Target(32), 1}},
        {64, {Target(35), 0}},
    };
    EXPECT_EQ(data.attr_map, expected);
    // The highest parameter target sets the count, not the number of distinct ones: only 32 and 35
    // are exported, yet 35 - 32 + 1 = 4.
    EXPECT_EQ(data.num_attrs, 4u);
    EXPECT_EQ(data.dwords_per_vertex, 7u);
    EXPECT_EQ(data.copy_output_vertices, 1u); // (64 - 0) >> 6
}

TEST(CopyShader, ScalarArithmeticAndExportRules) {
    // 0x8000 sign-extends to -32768; adding 0x100 gives -32512.
    CopyShaderData data = Parse("movk_addk");
    // The key is unsigned, so the negative offset wraps: -32512 + 8 becomes 0xFFFF8108.
    EXPECT_EQ(data.attr_map, (Map{{static_cast<u32>(-32512 + 8), {Target(33), 0}}}));
    EXPECT_EQ(data.num_attrs, 2u);
    EXPECT_EQ(data.copy_output_vertices, 0u);

    data = Parse("same_offset");
    EXPECT_EQ(data.attr_map, (Map{{12, {Target(33), 0}}}));

    data = Parse("positions_only");
    EXPECT_EQ(data.attr_map, (Map{{0, {Target(13), 0}}, {256, {Target(12), 1}}}));
    EXPECT_EQ(data.num_attrs, 0u);
    // (256 - 0) >> 6 = 4.
    EXPECT_EQ(data.copy_output_vertices, 4u);
}

TEST(CopyShaderDeathTest, RefusesWhatItCannotFollow) {
    const auto stops = testing::ExitedWithCode(23);
    EXPECT_EXIT(Parse("wrong_start"), stops,
                "Assertion Failed!\nFirst instruction is not s_mov_b32 vcc_hi, #imm");
    EXPECT_EXIT(ParseCopyShader({}), stops, "First instruction is not s_mov_b32 vcc_hi");
    EXPECT_EXIT(Parse("shift_of_register"), stops, "copy_shader.cpp:[0-9]+ ParseCopyShader: "
                                                   "Assertion Failed!");
    EXPECT_EXIT(Parse("high_vgpr"), stops, "offsets array for geometry shaders is too short");
    EXPECT_EXIT(Parse("unknown_soffset"), stops, "Assertion Failed!");
    EXPECT_EXIT(Parse("export_high_vgpr"), stops,
                "offsets array for geometry shaders is too short");
}

} // namespace
} // namespace Shader
