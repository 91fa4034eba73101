#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Test {

// A run-time IR value: its type and up to four components of raw bits (F32 as its bit
// pattern in the low 32 bits, F64 in 64 bits, U1 as 0 or 1).
struct Bits {
    IR::Type type{};
    std::array<u64, 4> c{};

    static Bits U1(bool v) {
        return {IR::Type::U1, {v ? 1u : 0u}};
    }
    static Bits U32(u32 v) {
        return {IR::Type::U32, {v}};
    }
    static Bits U64(u64 v) {
        return {IR::Type::U64, {v}};
    }
    static Bits F32(f32 v);
    static Bits F64(f64 v);
    static Bits FromImmediate(const IR::Value& value);

    u32 AsU32(size_t i = 0) const {
        return static_cast<u32>(c[i]);
    }
    f32 AsF32(size_t i = 0) const;
    f64 AsF64(size_t i = 0) const;
    bool AsU1() const {
        return c[0] != 0;
    }
    bool operator==(const Bits& other) const;
};

std::string ToString(const Bits& bits);

// The state one lane of a wave sees while the evaluator runs a program: registers, attributes,
// memory. Tests preload what the program reads and inspect what it wrote.
struct LaneState {
    std::array<u32, IR::NUM_SCALAR_REGS> sgpr{};
    std::array<u32, IR::NUM_VECTOR_REGS> vgpr{};
    bool scc{};
    bool exec{true};
    u32 vcc_lo{};
    u32 vcc_hi{};
    u32 m0{};
    std::vector<u32> user_data;
    std::map<u32, bool> goto_vars;
    std::map<u64, Bits> virtual_regs;
    // (attribute, component) -> value; read by GetAttribute, written by SetAttribute.
    std::map<std::pair<IR::Attribute, u32>, f32> attributes;
    std::map<IR::Patch, f32> patches;
    std::vector<u8> lds = std::vector<u8>(64 * 1024);
    std::vector<u8> gds = std::vector<u8>(4 * 1024);
    // Buffers by the immediate handle the resource passes leave (or any u32 handle).
    std::map<u32, std::vector<u8>> buffers;
    bool discarded{};
    std::vector<std::string> prints;
    // Dwords ReadConst and ReadConstBuffer read, by (base address, dword offset).
    std::map<std::pair<u64, u32>, u32> memory;
    // What S_MEMTIME reads.
    u64 clock{};
    // The lane LaneId answers.
    u32 lane{};
    // Barriers and geometry emits, in order.
    std::vector<std::string> events;
    // Every shared memory write: (byte address, bits, value).
    std::vector<std::tuple<u32, int, u64>> shared_writes;

    u64 LoadLds(u32 address) const;
    void StoreLds(u32 address, u64 value);
};

class IrEvaluator {
public:
    // Answers an opcode in place of the evaluator's own model when it returns a value; lets a
    // test stand in for other lanes or outside counters.
    using StandIn = std::function<std::optional<Bits>(const IR::Inst&, const std::vector<Bits>&)>;

    explicit IrEvaluator(LaneState& state_, StandIn stand_in_ = {})
        : state{state_}, stand_in{std::move(stand_in_)} {}

    // Computes one instruction from its argument values; nullopt for an opcode it does not
    // model. Instructions with effects update the lane state.
    std::optional<Bits> Evaluate(const IR::Inst& inst, const std::vector<Bits>& args);

    // Runs the program from its entry: phis take the value of the edge taken, a block with
    // two successors branches on its branch condition (true to the first). Stops at a block
    // without successors or after max_steps instructions (returns false then, or when an
    // instruction cannot be evaluated).
    bool Run(const IR::Program& program, size_t max_steps = 100000);
    // Runs the blocks of one straight-line list in order.
    bool RunBlock(const IR::Block& block);

    // The value an instruction produced in the last run, or the immediate itself.
    Bits ValueOf(const IR::Value& value) const;
    const std::string& Error() const {
        return error;
    }

private:
    bool Step(const IR::Inst& inst);

    LaneState& state;
    StandIn stand_in;
    std::map<const IR::Inst*, Bits> values;
    std::string error;
};

} // namespace Shader::Test
