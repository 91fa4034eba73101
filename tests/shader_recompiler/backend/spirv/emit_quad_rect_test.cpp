/*
 * Checks the discard fragment shader and the auxiliary tessellation shaders from their SPIR-V
 * text, without a device. Emitted modules are validated and disassembled, and CountOf then counts
 * instructions and decorations in the text. One more test expects emission to end the process.
 */
#include <regex>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "support/spirv_validate.h"

namespace Shader::Backend::SPIRV {
namespace {

using O = Output;

// Counts the matches that do not overlap; the pattern is a regular expression, not plain text.
size_t CountOf(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
}

// Clip(2) is two enumerators after ClipDist0, which relies on the clip distances being numbered in
// a row.
Output Clip(int k) {
    return static_cast<Output>(static_cast<u8>(O::ClipDist0) + k);
}

// Each case pairs three rows of outputs with the number of demotes expected, one for each clip
// distance. The second case expects three, all from its last row: PointSize and CullDist0 add
// none.
TEST(DiscardShader, ReadsTheEmulatedClipVector) {
    struct Case {
        std::array<OutputMap, 3> map;
        size_t tests;
    };
    const std::vector<Case> cases{
        {{{{Clip(0), Clip(1), O::None, O::None}, {}, {}}}, 2},
        {{{{O::PointSize, O::None, O::None, O::None}, {}, {Clip(0), Clip(1), Clip(2), O::CullDist0}}}, 3},
        {{{{}, {}, {}}}, 0},
        {{{{Clip(0), O::None, O::None, O::None}, {}, {Clip(1), O::None, O::None, O::None}}}, 2},
    };
    for (const Case& c : cases) {
        const auto words = EmitDiscardFragmentShader(c.map);
        const auto text = TestSupport::Disassemble(words);
        EXPECT_EQ(TestSupport::Validate(words), "") << text;
        EXPECT_EQ(CountOf(text, "OpDemoteToHelperInvocation"), c.tests) << text;
        if (c.tests > 0) {
            // The vertex stage writes the emulated distances at location 0.
            EXPECT_EQ(CountOf(text, "OpDecorate %ccdist0_in Location 0"), 1u) << text;
            EXPECT_EQ(CountOf(text, "Location [1-9]"), 0u) << text;
        }
    }
}

// Two rows with clip distances are accepted above; a third has to end the process. The statement
// runs in a child process, so the test program itself goes on.
TEST(DiscardShaderDeathTest, ClipDistancesInThreeRowsStop) {
    const std::array<OutputMap, 3> map{{{Clip(0), O::None, O::None, O::None},
                                        {Clip(1), O::None, O::None, O::None},
                                        {Clip(2), O::None, O::None, O::None}}};
    EXPECT_DEATH((void)EmitDiscardFragmentShader(map), "more than 2 clip planes locations");
}

TEST(AuxTessShaders, AllThreeValidateWithAndWithoutVaryings) {
    HwFragmentRuntimeInfo none{};
    HwFragmentRuntimeInfo some{};
    some.num_inputs = 3;
    some.inputs[0] = {0, 0, 0, 0};
    some.inputs[1] = {4, 1, 0, 0}; // default value, not flat: no varying
    some.inputs[2] = {7, 1, 1, 0}; // default value, flat: passed
    for (const auto* info : {&none, &some}) {
        for (const AuxShaderType type :
             {AuxShaderType::RectListTCS, AuxShaderType::QuadListTCS, AuxShaderType::PassthroughTES}) {
            const auto words = EmitAuxilaryTessShader(type, *info);
            const auto text = TestSupport::Disassemble(words);
            EXPECT_EQ(TestSupport::Validate(words), "") << text;
            // Inputs 0 and 2 are passed on. Each is decorated once as an input and once as an
            // output, which makes four locations.
            const size_t varyings = info == &some ? 2 : 0;
            EXPECT_EQ(CountOf(text, "Location"), varyings * 2) << text;
            if (info == &some) {
                EXPECT_EQ(CountOf(text, "Location 4"), 0u);
                EXPECT_EQ(CountOf(text, "Location 7"), 2u);
            }
        }
    }
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
