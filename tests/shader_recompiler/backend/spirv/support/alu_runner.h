#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/compute_program.h"

namespace Shader::Backend::SPIRV::TestSupport {

// The three input words of one invocation, as IR values.
struct AluInputs {
    IR::Value a, b, c;    // U32
    IR::Value fa, fb, fc; // the same bits as F32
};

// One operation checked against a CPU reference. The reference returns nothing where the result
// is undefined for those inputs; `tolerance` > 0 compares results as floats within that relative
// error (NaN matches NaN).
struct AluCase {
    std::string name;
    std::function<IR::Value(ComputeProgram&, const AluInputs&)> build;
    std::function<std::optional<u32>(u32 a, u32 b, u32 c)> reference;
    float tolerance = 0.0f;
    // For cross-lane operations: the reference of invocation n given every invocation's inputs.
    std::function<std::optional<u32>(const std::vector<std::array<u32, 3>>& all, size_t n)>
        lane_reference = {};
};

// Builds one program computing every case for every input triple, runs it on the device and
// returns the mismatches as readable lines (empty when all agree). `setup` may adjust the
// program's info before emission.
std::vector<std::string> RunAluCases(const std::vector<AluCase>& cases,
                                     const std::vector<std::array<u32, 3>>& inputs,
                                     const Profile& profile,
                                     const std::function<void(ComputeProgram&)>& setup = {});

// Input triples from a list of edge values: every ordered pair of them with a varying third
// word, padded to whole groups of eight.
std::vector<std::array<u32, 3>> EdgeTriples(const std::vector<u32>& edges);

} // namespace Shader::Backend::SPIRV::TestSupport
