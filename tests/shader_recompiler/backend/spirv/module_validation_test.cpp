/*
 * Assembles SPIR-V text with SPIRV-Tools and checks that ValidateModule returns an empty string
 * for a good module and a readable one-line message for a bad one.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/backend/spirv/module_validation.h"

namespace Shader::Backend::SPIRV {
namespace {

std::vector<u32> Assemble(const std::string& text) {
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::vector<u32> words;
    EXPECT_TRUE(tools.Assemble(text, &words));
    return words;
}

// Names %answer before it is defined, which debug names allow; the module lambda adds the constant
// itself.
constexpr const char* Header = R"(
               OpCapability Shader
               OpMemoryModel Logical GLSL450
               OpEntryPoint GLCompute %main "main"
               OpExecutionMode %main LocalSize 1 1 1
               OpName %main "main"
               OpName %answer "answer"
       %void = OpTypeVoid
         %fn = OpTypeFunction %void
        %int = OpTypeInt 32 1
)";

TEST(ModuleValidation, AcceptsAValidModuleAndNamesIdsInTheErrorOfAnInvalidOne) {
    // Places the statement inside main between the label and OpReturn; an empty one leaves a valid
    // module.
    const auto module = [](const char* statement) {
        return Assemble(std::string{Header} + R"(
     %answer = OpConstant %int 42
       %main = OpFunction %void None %fn
      %entry = OpLabel
)" + statement + R"(
               OpReturn
               OpFunctionEnd
)");
    };
    EXPECT_EQ(ValidateModule(module("")), "");
    // A store through a constant: the message names the id after its OpName, on one line.
    const std::string error = ValidateModule(module("OpStore %answer %answer"));
    EXPECT_NE(error.find("[%answer]"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;

    // Four words, one short of the five-word SPIR-V header, so there is no complete header to
    // read.
    const std::vector<u32> garbage{0x07230203u, 0x00010600u, 0, 1};
    EXPECT_NE(ValidateModule(garbage), "");
}

} // namespace
} // namespace Shader::Backend::SPIRV
