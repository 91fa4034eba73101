/*
 * Checks shader operations by computing them on a Vulkan device and comparing each result word
 * with a CPU reference. EdgeTriples supplies the inputs; RunAluCases builds all cases into one
 * ComputeProgram, validates the emitted module, runs it and walks the output buffer. A validation
 * or run error ends the check with a single line, since there are then no results to compare.
 */
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "shader_recompiler/ir/inst.h"
#include "support/alu_runner.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV::TestSupport {

std::vector<std::array<u32, 3>> EdgeTriples(const std::vector<u32>& edges) {
    std::vector<std::array<u32, 3>> triples;
    for (size_t i = 0; i < edges.size(); ++i) {
        for (size_t j = 0; j < edges.size(); ++j) {
            // The third word's index steps by 3 per i and by 5 per j and wraps: with three edges,
            // i = 1 and j = 2 give (3 + 10 + 1) % 3 = 2.
            triples.push_back({edges[i], edges[j], edges[(i * 3 + j * 5 + 1) % edges.size()]});
        }
    }
    // Nine triples from three edges grow to 16 here by repeating the early ones, so that the
    // dispatch fills whole groups.
    while (triples.size() % 8 != 0) {
        triples.push_back(triples[triples.size() % edges.size()]);
    }
    return triples;
}

std::vector<std::string> RunAluCases(const std::vector<AluCase>& cases,
                                     const std::vector<std::array<u32, 3>>& inputs,
                                     const Profile& profile,
                                     const std::function<void(ComputeProgram&)>& setup) {
    std::vector<std::string> failures;
    ComputeProgram program{3, static_cast<u32>(cases.size())};
    if (setup) {
        setup(program);
    }
    AluInputs in;
    in.a = program.Input(0);
    in.b = program.Input(1);
    in.c = program.Input(2);
    in.fa = program.Op(IR::Opcode::BitCastF32U32, {in.a});
    in.fb = program.Op(IR::Opcode::BitCastF32U32, {in.b});
    in.fc = program.Op(IR::Opcode::BitCastF32U32, {in.c});
    for (u32 k = 0; k < cases.size(); ++k) {
        program.Output(k, cases[k].build(program, in));
    }
    const auto words = program.Emit(profile);
    if (const std::string error = Validate(words); !error.empty()) {
        failures.push_back("spirv-val: " + error);
        return failures;
    }
    std::vector<u32> flat;
    for (const auto& triple : inputs) {
        flat.insert(flat.end(), triple.begin(), triple.end());
    }
    std::array buffers{ComputeBuffer::Of(std::span<const u32>(flat)),
                       ComputeBuffer::Zeroed<u32>(inputs.size() * cases.size())};
    // The division drops a partial group, so the number of inputs must be a multiple of eight for
    // every result to be computed.
    const std::string error = VulkanCompute::Get().Run(words, buffers, {},
                                                       static_cast<u32>(inputs.size() / 8));
    if (!error.empty()) {
        failures.push_back("run: " + error);
        return failures;
    }
    const auto out = buffers[1].As<u32>();
    for (size_t n = 0; n < inputs.size(); ++n) {
        const auto [a, b, c] = inputs[n];
        for (size_t k = 0; k < cases.size(); ++k) {
            // A set lane_reference wins; without one, reference must be callable.
            const auto expected = cases[k].lane_reference ? cases[k].lane_reference(inputs, n)
                                                          : cases[k].reference(a, b, c);
            if (!expected) {
                continue;
            }
            // Results lie invocation by invocation: with 4 cases, case 1 of input 2 is word 9.
            const u32 got = out[n * cases.size() + k];
            bool ok = got == *expected;
            if (!ok && cases[k].tolerance > 0.0f) {
                const f32 g = std::bit_cast<f32>(got);
                const f32 e = std::bit_cast<f32>(*expected);
                // The bound is relative above magnitude 1 and absolute below it: tolerance 0.01
                // allows 0.01 at 0.5 and 1 at 100.
                ok = (std::isnan(g) && std::isnan(e)) ||
                     std::fabs(g - e) <= cases[k].tolerance * std::max(1.0f, std::fabs(e));
            }
            if (!ok && failures.size() < 40) {
                failures.push_back(fmt::format("{}({:#x}, {:#x}, {:#x}) = {:#x}, expected {:#x}",
                                               cases[k].name, a, b, c, got, *expected));
            }
        }
    }
    return failures;
}

} // namespace Shader::Backend::SPIRV::TestSupport
