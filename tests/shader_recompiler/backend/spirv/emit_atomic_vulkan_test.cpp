/*
 * Builds small compute programs from IR opcodes, emits them as SPIR-V, runs them on a Vulkan
 * device and compares the buffers read back with results computed on the CPU. Each program is
 * described first, emitted, validated, then dispatched, so settings in its info and runtime_info
 * must be in place before Emit. Buffer 0 carries the inputs and buffer 1 the outputs; buffer
 * atomics meet in words behind those outputs, while shared atomics meet in workgroup memory and
 * are copied out afterwards. Since invocations run in no fixed order, the checks rely on final
 * values and on sorted old values.
 */
#include <algorithm>
#include <bit>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/inst.h"
#include "support/compute_program.h"
#include "support/spirv_validate.h"
#include "support/vulkan_compute.h"

namespace Shader::Backend::SPIRV {
namespace {

using IR::Opcode;
using IR::Value;
using TestSupport::ComputeBuffer;
using TestSupport::ComputeProgram;

// Dispatched as Invocations / 8 = 8 workgroups of 8, so invocation n belongs to group n / 8.
constexpr u32 Invocations = 64;
// Words of buffer 1 past the per-invocation outputs, where the atomics meet.
constexpr u32 Slots = Invocations;

// Floats travel through the u32 buffers as raw bits, and comparing bits makes the check exact.
u32 Bits(f32 v) {
    return std::bit_cast<u32>(v);
}

// Runs the program over `inputs` (one word per invocation) with buffer 1 holding one output word
// per invocation followed by `slots`; returns buffer 1.
std::vector<u32> RunWithSlots(ComputeProgram& p, const std::vector<u32>& inputs, std::vector<u32> slots,
                     const Profile& profile = TestSupport::LavapipeProfile()) {
    const auto words = p.Emit(profile);
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    // The outputs come first, so slots[k] lands at word 64 + k, where Slot(k) points. This holds
    // only for programs with one output per invocation; a second output would run into the slots.
    std::vector<u32> out(Invocations, 0);
    out.insert(out.end(), slots.begin(), slots.end());
    std::array buffers{ComputeBuffer::Of(std::span<const u32>(inputs)),
                       ComputeBuffer::Of(std::span<const u32>(out))};
    EXPECT_EQ(TestSupport::VulkanCompute::Get().Run(words, buffers, {}, Invocations / 8), "");
    return buffers[1].As<u32>();
}

// Gives a word index into buffer 1, not a byte offset: Slot(5) is word 69, read back as out[Slots
// + 5].
Value Slot(u32 k) {
    return Value{Slots + k};
}

// Lets 64 invocations hit the same words with one kind of atomic per slot, then repeats each
// operation over the inputs on the CPU. Slots 0 to 5 are contended; slots 8 to 71 belong to one
// invocation each and test compare-and-swap.
TEST(AtomicVulkan, BufferAtomicsUnderContention) {
    ComputeProgram p{1, 1};
    const Value a = p.Input(0);
    const Value old = p.Op(Opcode::BufferAtomicIAdd32, {Value{u32{1}}, Slot(0), a});
    p.Op(Opcode::BufferAtomicUMax32, {Value{u32{1}}, Slot(1), a});
    p.Op(Opcode::BufferAtomicSMin32, {Value{u32{1}}, Slot(2), a});
    p.Op(Opcode::BufferAtomicOr32, {Value{u32{1}}, Slot(3), a});
    p.Op(Opcode::BufferAtomicXor32, {Value{u32{1}}, Slot(4), a});
    // With the largest bound the increment never wraps here, so the slot simply counts invocations
    // from 0 to 64.
    p.Op(Opcode::BufferAtomicInc32, {Value{u32{1}}, Slot(5), Value{~0u}});
    // Each invocation swaps its own slot from 100 + n only when it still holds that.
    const Value own = p.Op(Opcode::IAdd32, {Slot(8), p.Op(Opcode::BitwiseAnd32, {a, Value{u32{63}}})});
    // The replacement comes before the comparand. For n = 3 the input is 0x59590303, its low six
    // bits pick slot 8 + 3, the comparand is 103 and the stored result is the input + 1000.
    p.Op(Opcode::BufferAtomicCmpSwap32,
         {Value{u32{1}}, own, p.Op(Opcode::IAdd32, {a, Value{u32{1000}}}),
          p.Op(Opcode::IAdd32, {p.Op(Opcode::BitwiseAnd32, {a, Value{u32{63}}}), Value{u32{100}}})});
    p.Output(0, old);
    p.info.buffers[1].is_written = 1;

    std::vector<u32> inputs(Invocations);
    for (u32 n = 0; n < Invocations; ++n) {
        // Multiplication binds before the xor, and the xor leaves the low half alone, so the low
        // byte is n. That makes inputs[n] & 63 equal to n and gives each invocation a
        // compare-and-swap slot of its own.
        inputs[n] = n * 0x01010101u ^ 0x5A5A0000u;
    }
    std::vector<u32> slots(8 + 64, 0);
    // The signed minimum must start at the largest s32 so that the inputs decide it; zero is
    // already neutral for the add, unsigned max, or and xor slots.
    slots[2] = 0x7FFFFFFF;
    for (u32 n = 0; n < 64; ++n) {
        slots[8 + n] = 100 + n;
    }
    const auto out = RunWithSlots(p, inputs, slots);
    u32 sum = 0, max = 0, bits_or = 0, bits_xor = 0;
    s32 min = 0x7FFFFFFF;
    for (const u32 v : inputs) {
        // Unsigned overflow wraps modulo 2^32 here just as in the 32-bit atomic, so the totals
        // still match.
        sum += v;
        max = std::max(max, v);
        min = std::min(min, static_cast<s32>(v));
        bits_or |= v;
        bits_xor ^= v;
    }
    EXPECT_EQ(out[Slots + 0], sum);
    EXPECT_EQ(out[Slots + 1], max);
    EXPECT_EQ(out[Slots + 2], static_cast<u32>(min));
    EXPECT_EQ(out[Slots + 3], bits_or);
    EXPECT_EQ(out[Slots + 4], bits_xor);
    EXPECT_EQ(out[Slots + 5], Invocations);
    for (u32 n = 0; n < Invocations; ++n) {
        const u32 slot = inputs[n] & 63;
        EXPECT_EQ(out[Slots + 8 + slot], inputs[n] + 1000) << "slot " << slot;
    }
    // The returned old values of the additions are distinct partial sums.
    std::vector<u32> olds(out.begin(), out.begin() + Invocations);
    // Equal neighbours after sorting would mean two additions saw the same value. Correct
    // additions cannot repeat one: the low halves are n * 0x0101 and all n add up to only 2016, so
    // a run of inputs has a zero low half only for n = 0 alone, which is 0x5A5A0000.
    std::sort(olds.begin(), olds.end());
    EXPECT_EQ(std::adjacent_find(olds.begin(), olds.end()), olds.end());
}

struct WrapRun {
    std::vector<u32> olds; // sorted
    // Value left in memory after the final step; it is not among the old values.
    u32 last;
};

// The hardware's rule applied `count` times in a row. Every invocation passes the same bound, so
// any order of the atomics yields the same multiset of old values and the same last value.
WrapRun WrapModel(bool increment, u32 memory, u32 bound, u32 count) {
    WrapRun run;
    for (u32 i = 0; i < count; ++i) {
        // Recorded before the update, since the atomics return the previous value.
        run.olds.push_back(memory);
        if (increment) {
            // With bound 9, 5 goes 6, 7, 8, 9, 0, and a start of 20 drops straight to 0. Testing
            // against the bound first also keeps memory + 1 from overflowing when the bound is
            // ~0u.
            memory = memory >= bound ? 0 : memory + 1;
        } else {
            // With bound 9, 3 goes 2, 1, 0, 9, and a start of 50 jumps to 9. The zero test keeps
            // memory - 1 from underflowing.
            memory = memory == 0 || memory > bound ? bound : memory - 1;
        }
    }
    std::sort(run.olds.begin(), run.olds.end());
    run.last = memory;
    return run;
}

TEST(AtomicVulkan, IncrementAndDecrementWrapAtTheBoundUnderContention) {
    struct Case {
        bool increment;
        u32 initial;
        u32 bound;
    };
    // For each direction: a start within the bound, a start above it, a zero bound that pins the
    // value at 0, and the largest bound. Decrementing from 2 with that last bound passes through 0
    // to 0xFFFFFFFF.
    const Case cases[] = {
        {true, 5, 9},  {true, 20, 9}, {true, 0, 0},  {true, 7, ~0u},
        {false, 3, 9}, {false, 50, 9}, {false, 0, 0}, {false, 2, ~0u},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.increment ? "inc " : "dec ") +
                                 std::to_string(c.initial) + " bound " + std::to_string(c.bound);
        const std::vector<u32> inputs(Invocations, c.bound);
        {
            // All invocations on one buffer word.
            ComputeProgram p{1, 1};
            const Opcode op = c.increment ? Opcode::BufferAtomicInc32 : Opcode::BufferAtomicDec32;
            p.Output(0, p.Op(op, {Value{u32{1}}, Slot(0), p.Input(0)}));
            p.info.buffers[1].is_written = 1;
            const auto out = RunWithSlots(p, inputs, {c.initial});
            const WrapRun model = WrapModel(c.increment, c.initial, c.bound, Invocations);
            std::vector<u32> olds(out.begin(), out.begin() + Invocations);
            std::sort(olds.begin(), olds.end());
            EXPECT_EQ(olds, model.olds) << "buffer " << name;
            EXPECT_EQ(out[Slots], model.last) << "buffer " << name;
        }
        {
            // Each workgroup of 8 on its own shared word.
            ComputeProgram p{1, 2};
            p.info.shared_types = static_cast<u32>(IR::Type::U32);
            p.runtime_info.cs_info.shared_memory_size = 256;
            // All eight invocations store the same initial value, so their order is irrelevant.
            // The barrier after it keeps any atomic from running before the store, and the one
            // after the atomic makes the final load see all eight steps.
            p.Op(Opcode::WriteSharedU32, {Value{u32{16}}, Value{c.initial}});
            p.Op(Opcode::Barrier, {});
            const Opcode op = c.increment ? Opcode::SharedAtomicInc32 : Opcode::SharedAtomicDec32;
            p.Output(0, p.Op(op, {Value{u32{16}}, p.Input(0)}));
            p.Op(Opcode::Barrier, {});
            p.Output(1, p.Op(Opcode::LoadSharedU32, {Value{u32{16}}}));
            const auto words = p.Emit(TestSupport::LavapipeProfile());
            ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
            std::array buffers{ComputeBuffer::Of(std::span<const u32>(inputs)),
                               ComputeBuffer::Zeroed<u32>(Invocations * 2)};
            ASSERT_EQ(TestSupport::VulkanCompute::Get().Run(words, buffers, {}, Invocations / 8),
                      "");
            const auto out = buffers[1].As<u32>();
            // Eight steps rather than 64, because each workgroup has its own copy of the word.
            // From 5 with bound 9 the old values are 5 to 9, 0, 1, 2 and the last value is 3.
            const WrapRun model = WrapModel(c.increment, c.initial, c.bound, 8);
            for (u32 group = 0; group < Invocations / 8; ++group) {
                std::vector<u32> olds;
                for (u32 i = 0; i < 8; ++i) {
                    // Two outputs per invocation are interleaved: invocation 3 of group 2 is n =
                    // 19, with its old value in word 38 and the final value in word 39.
                    olds.push_back(out[(group * 8 + i) * 2]);
                    EXPECT_EQ(out[(group * 8 + i) * 2 + 1], model.last) << "shared " << name;
                }
                std::sort(olds.begin(), olds.end());
                EXPECT_EQ(olds, model.olds) << "shared " << name << " group " << group;
            }
        }
    }
}

// Checks that a 64-bit shared increment carries into the high half and compares against the whole
// bound. The old values are 2^32 - 1, 2^32, 2^32 + 1, 2^32 + 2, then 0, 1, 2, 3, leaving 4 in
// memory.
TEST(AtomicVulkan, WideSharedIncrementCarriesAndWraps) {
    // Each workgroup of 8 increments one 64-bit word from 2^32 - 1 with the bound 2^32 + 2.
    constexpr u64 Initial = 0xFFFFFFFFull;
    constexpr u64 Bound = 0x100000002ull;
    ComputeProgram p{1, 3};
    p.info.shared_types = static_cast<u32>(IR::Type::U64);
    p.info.uses_shared_int64_atomics = true;
    p.runtime_info.cs_info.shared_memory_size = 256;
    const auto wide = [&](const Value& lo, const Value& hi) {
        return p.Op(Opcode::PackUint2x32, {p.Op(Opcode::CompositeConstructU32x2, {lo, hi})});
    };
    p.Op(Opcode::WriteSharedU64, {Value{u32{16}}, wide(Value{~0u}, Value{u32{0}})});
    p.Op(Opcode::Barrier, {});
    // The bound is assembled from a low half read from the input buffer, which is 2, and a
    // constant high half of 1.
    const Value old = p.Op(Opcode::SharedAtomicInc64, {Value{u32{16}}, wide(p.Input(0), Value{1u})});
    p.Op(Opcode::Barrier, {});
    const Value halves = p.Op(Opcode::UnpackUint2x32, {old});
    p.Output(0, p.Op(Opcode::CompositeExtractU32x2, {halves, Value{u32{0}}}));
    p.Output(1, p.Op(Opcode::CompositeExtractU32x2, {halves, Value{u32{1}}}));
    const Value last = p.Op(Opcode::UnpackUint2x32, {p.Op(Opcode::LoadSharedU64, {Value{u32{16}}})});
    // The low half is enough for the final value, which is 4.
    p.Output(2, p.Op(Opcode::CompositeExtractU32x2, {last, Value{u32{0}}}));
    const auto words = p.Emit(TestSupport::LavapipeProfile());
    ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
    const std::vector<u32> inputs(Invocations, static_cast<u32>(Bound));
    std::array buffers{ComputeBuffer::Of(std::span<const u32>(inputs)),
                       ComputeBuffer::Zeroed<u32>(Invocations * 3)};
    ASSERT_EQ(TestSupport::VulkanCompute::Get().Run(words, buffers, {}, Invocations / 8), "");
    const auto out = buffers[1].As<u32>();
    std::vector<u64> expected;
    u64 memory = Initial;
    for (u32 i = 0; i < 8; ++i) {
        expected.push_back(memory);
        memory = memory >= Bound ? 0 : memory + 1;
    }
    std::sort(expected.begin(), expected.end());
    for (u32 group = 0; group < Invocations / 8; ++group) {
        std::vector<u64> olds;
        for (u32 i = 0; i < 8; ++i) {
            const u32 n = group * 8 + i;
            // The high word is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined.
            olds.push_back(out[n * 3] | (u64{out[n * 3 + 1]} << 32));
            EXPECT_EQ(out[n * 3 + 2], static_cast<u32>(memory)) << n;
        }
        std::sort(olds.begin(), olds.end());
        EXPECT_EQ(olds, expected) << "group " << group;
    }
}

// Covers starts that win, lose or lie between the inputs, with both signs. Negative values matter
// because their bit patterns order backwards as integers: -2.0f is 0xC0000000 and -1.0f is
// 0xBF800000, so a plain integer minimum would pick -1.0f.
TEST(AtomicVulkan, FloatMinMaxThroughIntegerAtomics) {
    const std::vector<std::pair<f32, std::vector<f32>>> runs{
        {3.0f, {5.0f, 4.0f}},
        {3.0f, {-1.0f, 7.0f}},
        {-2.0f, {-1.0f, 0.5f}},
        {-1.0f, {-2.0f, -0.5f}},
    };
    for (const auto& [initial, values] : runs) {
        ComputeProgram p{1, 1};
        const Value v = p.InputF32(0);
        p.Op(Opcode::BufferAtomicFMin32, {Value{u32{1}}, Slot(0), v});
        p.Op(Opcode::BufferAtomicFMax32, {Value{u32{1}}, Slot(1), v});
        p.Output(0, v);
        p.info.buffers[1].used_types |= static_cast<u32>(IR::Type::F32);
        std::vector<u32> inputs(Invocations);
        for (u32 n = 0; n < Invocations; ++n) {
            inputs[n] = Bits(values[n % values.size()]);
        }
        const auto out = RunWithSlots(p, inputs, {Bits(initial), Bits(initial)});
        // The starting value takes part too: from 3 with inputs 5 and 4 the minimum stays 3 while
        // the maximum becomes 5.
        const f32 lo = std::min(initial, *std::min_element(values.begin(), values.end()));
        const f32 hi = std::max(initial, *std::max_element(values.begin(), values.end()));
        EXPECT_EQ(out[Slots], Bits(lo)) << "min from " << initial;
        EXPECT_EQ(out[Slots + 1], Bits(hi)) << "max from " << initial;
    }
}

TEST(AtomicVulkan, SharedMemoryAcrossTheWorkgroup) {
    // The program uses only 32-bit shared accesses; the second pass also declares U16, and the
    // results must not change.
    for (const u32 types : {static_cast<u32>(IR::Type::U32),
                            static_cast<u32>(IR::Type::U16 | IR::Type::U32)}) {
        ComputeProgram p{1, 2};
        p.info.shared_types = types;
        p.runtime_info.cs_info.shared_memory_size = 256;
        p.info.loads[static_cast<size_t>(IR::Attribute::LocalInvocationId)] = 1;
        const Value lane = p.Op(Opcode::GetAttributeU32,
                                {Value{IR::Attribute::LocalInvocationId}, Value{u32{0}}});
        const Value a = p.Input(0);
        // Shared addresses are in bytes, so the lanes fill offsets 0 to 28 and stay clear of the
        // counter at 64.
        p.Op(Opcode::WriteSharedU32, {p.Op(Opcode::ShiftLeftLogical32, {lane, Value{u32{2}}}), a});
        // Workgroup memory starts undefined: clear the counter first.
        p.Op(Opcode::WriteSharedU32, {Value{u32{64}}, Value{u32{0}}});
        // Both the neighbour's word and the cleared counter must be in place before anything
        // depends on them; a late clear would wipe out additions.
        p.Op(Opcode::Barrier, {});
        p.Op(Opcode::SharedAtomicIAdd32, {Value{u32{64}}, a});
        p.Op(Opcode::Barrier, {});
        // Lane 7 wraps to lane 0, so each invocation reads a word written by another one.
        const Value next = p.Op(Opcode::BitwiseAnd32, {p.Op(Opcode::IAdd32, {lane, Value{u32{1}}}),
                                                       Value{u32{7}}});
        p.Output(0, p.Op(Opcode::LoadSharedU32,
                         {p.Op(Opcode::ShiftLeftLogical32, {next, Value{u32{2}}})}));
        p.Output(1, p.Op(Opcode::LoadSharedU32, {Value{u32{64}}}));
        // lavapipe lacks explicit workgroup layouts: each type gets its own shared array.
        const auto profile = TestSupport::LavapipeProfile();
        std::vector<u32> inputs(Invocations);
        for (u32 n = 0; n < Invocations; ++n) {
            inputs[n] = n * 3 + 1;
        }
        const auto words = p.Emit(profile);
        ASSERT_EQ(TestSupport::Validate(words), "") << TestSupport::Disassemble(words);
        std::array buffers{ComputeBuffer::Of(std::span<const u32>(inputs)),
                           ComputeBuffer::Zeroed<u32>(Invocations * 2)};
        ASSERT_EQ(TestSupport::VulkanCompute::Get().Run(words, buffers, {}, Invocations / 8), "");
        const auto out = buffers[1].As<u32>();
        for (u32 n = 0; n < Invocations; ++n) {
            const u32 group = n / 8;
            u32 sum = 0;
            for (u32 i = 0; i < 8; ++i) {
                sum += inputs[group * 8 + i];
            }
            // In group 0 the inputs are 1, 4, up to 22: invocation 0 reads 4, invocation 7 reads
            // 1, and all eight see the sum 92.
            EXPECT_EQ(out[n * 2], inputs[group * 8 + (n + 1) % 8]) << n;
            EXPECT_EQ(out[n * 2 + 1], sum) << n;
        }
    }
}

} // Anonymous namespace
} // namespace Shader::Backend::SPIRV
