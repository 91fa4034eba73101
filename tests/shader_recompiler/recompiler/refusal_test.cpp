/*
 * Feeds programs and settings through the full path from GCN words to a SPIR-V module and compares
 * the exact text of any refusal. A Stage rebuilds its Info, translates, emits and turns a thrown
 * Refused into a string, which is empty on success. The pools belong to the fixture and serve one
 * stage after another, so a refusal that left them unusable would show in the next compile. The
 * last test works below that path, on the TranslationScope that makes a failed assertion throw on
 * the translating thread instead of ending the process.
 */
#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/signals.h"
#include "gcn_fixture.h"
#include "refused_programs.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/module_validation.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/refusal.h"

namespace Shader {
namespace {

// Appears in each refusal text as 0x7f0012340000. It is wider than 32 bits, so an address cut to
// its low half would fail the comparison.
constexpr u64 kProgramAddress = 0x7F0012340000;
// A fetch subroutine whose first word is a scalar operation no table holds.
constexpr std::array<u32, 2> kUndecodableFetch{0x96800000, 0xBE802000};

// Translation and emission of one stage the way the pipeline cache runs them, on pools shared
// with the other stages, with every module checked by the validator.
struct Stage {
    // Sets up enough state for a simple program of the stage to compile; a case then changes
    // single fields of `runtime` before calling Refusal.
    Stage(Pools& pools_, HwStage hw, SwStage sw)
        : pools{pools_}, info{hw, sw, 0x77, user_data, kProgramAddress}, runtime{sw, hw} {
        runtime.num_user_data = 16;
        if (hw == HwStage::Compute) {
            // Compute needs a non-zero size in each dimension, as the workgroup test below shows
            // by having zero sizes refused.
            runtime.cs_info.workgroup_size = {64, 1, 1};
        } else if (hw == HwStage::Fragment) {
            runtime.fs_info.num_inputs = 1;
            runtime.fs_info.addr_flags = 0x2; // perspective centre barycentrics in v[0:1]
            runtime.fs_info.en_flags = 0x2;
            runtime.fs_info.color_buffers[0].format = 9u << 13; // ABGR_32 export
        }
    }

    std::vector<u32> Compile(std::span<const u32> code) {
        // Starts each compile from a new Info, so nothing an earlier translation recorded carries
        // over, and passes `user_data` again because PointAt may have changed it since
        // construction. Only the stages, hash and address are kept from the old one.
        info = Info{info.stage, info.l_stage, info.pgm_hash, user_data, info.pgm_base};
        IR::Program program = TranslateProgram(code, pools, info, runtime, profile, limits);
        Backend::Bindings bindings{};
        // The program refers to storage in the shared pools, so it is emitted before another stage
        // can translate. The returned words stand on their own.
        return Backend::SPIRV::EmitSPIRV(profile, runtime, program, bindings);
    }

    // User-data SGPRs `reg`, `reg` + 1 hold the address of `words`.
    void PointAt(u32 reg, std::span<const u32> words) {
        // The low half goes into the first register and the high half into the second, so `reg`
        // may be at most 14 with 16 entries. Only the address is stored: the words must stay alive
        // until the compile is over.
        const u64 address = reinterpret_cast<u64>(words.data());
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(address >> 32);
    }

    // What a refusal says, or "" when the program compiled.
    std::string Refusal(std::span<const u32> code) {
        // Only Refused is turned into text. Another exception passes through and fails the test
        // instead of looking like a refusal.
        try {
            static_cast<void>(Compile(code));
        } catch (const Refused& refused) {
            return refused.what();
        }
        return {};
    }

    // A reference, so the pools must outlive the stage; the fixture's member does.
    Pools& pools;
    // Has to stay declared before `info`: members are initialised in declaration order, and the
    // constructor hands this array to `info`. Its length matches num_user_data.
    std::array<u32, 16> user_data{};
    Info info;
    RuntimeInfo runtime;
    Profile profile;
    WorkgroupLimits limits{};
};

// Module validation is a setting outside the fixture, so the earlier value is saved and put back
// for tests that run later in the same process.
class Refusal : public testing::Test {
protected:
    void SetUp() override {
        validating = Backend::SPIRV::ValidatesModules();
        Backend::SPIRV::SetValidatesModules(true);
    }
    void TearDown() override {
        Backend::SPIRV::SetValidatesModules(validating);
    }

    // GoogleTest builds a new fixture object for each test, so stages share these pools within one
    // test but not between tests.
    Pools pools;
    bool validating{};
};

struct Case {
    const char* program;
    HwStage hw;
    SwStage sw;
    const char* refusal; // after "<stage> program at <address> refused: "
    // Runs after the Stage constructor, so it overrides the defaults set there. Left empty, the
    // defaults stand.
    std::function<void(Stage&)> setup{};
};

// Programs a game could hand over that the recompiler cannot take: each is refused by name, and
// the stage's next program still compiles with the same pools.
TEST_F(Refusal, ProgramsTheRecompilerCannotTakeAreRefusedByName) {
    constexpr auto CS = HwStage::Compute;
    constexpr auto FS = HwStage::Fragment;
    constexpr auto VS = HwStage::Vertex;
    constexpr auto HS = HwStage::Hull;
    constexpr auto C = SwStage::Compute;
    constexpr auto F = SwStage::Fragment;
    constexpr auto V = SwStage::Vertex;
    constexpr auto H = SwStage::TessellationControl;
    // The same words can appear twice with another stage or setup: `interp` is refused in compute
    // for interpolating at all, and in a fragment stage for a flat input. Branch targets are byte
    // offsets counted from the next instruction, so a 4-byte branch at pc 0x0 reaches 0x194 by
    // jumping 100 words (4 + 400 = 404), and -5 words gives 4 - 20 = -16, printed as 0xfffffff0.
    const Case cases[] = {
        {"no_end", CS, C, "V_MOV_B32 at pc 0x0: the program runs past its end"},
        {"code_after_endpgm", CS, C, "V_MOV_B32 at pc 0x8: the program runs past its end"},
        {"cond_branch_at_end", CS, C, "S_CBRANCH_SCC0 at pc 0x4: the program runs past its end"},
        {"branch_past_end", CS, C,
         "S_BRANCH at pc 0x0: branch target 0x194 is outside the program"},
        {"branch_before_start", CS, C,
         "S_CBRANCH_SCC0 at pc 0x0: branch target 0xfffffff0 is outside the program"},
        {"branch_into_literal", CS, C,
         "S_CBRANCH_SCC0 at pc 0x0: branch target 0x8 is inside an instruction"},
        {"debugger_branch", CS, C,
         "S_CBRANCH_CDBGSYS_AND_USER at pc 0x0: branches on the debugger's state are not "
         "supported"},
        {"readlane_sgpr_source", CS, C,
         "V_READLANE_B32 at pc 0x0: the lane is read from a VGPR only"},
        {"export", CS, C, "EXP at pc 0x0: a compute shader has nothing to export to"},
        {"export_reserved_target", VS, V, "EXP at pc 0x0: export target 10 is reserved"},
        {"position_export", FS, F, "EXP at pc 0x0: a fs program does not export to target 12"},
        {"buffer_store_past_sgprs", CS, C,
         "BUFFER_STORE_DWORD at pc 0x0: Overflow on register arithmetic"},
        {"ds_read2_b64_past_vgprs", CS, C,
         "DS_READ2_B64 at pc 0x0: Overflow on register arithmetic"},
        {"image_atomic_dec", CS, C,
         "IMAGE_ATOMIC_DEC at pc 0x0: wrapping image atomics are not supported"},
        {"ds_add", FS, F, "DS_ADD_U32 at pc 0x4: fragment shaders have no data-share atomics"},
        {"swappc", CS, C, "S_SWAPPC_B64 at pc 0x0: only vertex stages call a fetch subroutine"},
        {"interp", CS, C, "V_INTERP_P1_F32 at pc 0x0: only fragment shaders interpolate"},
        {"interp_past_inputs", FS, F,
         "V_INTERP_P1_F32 at pc 0x0: interpolant 5 is past the 1 the stage receives"},
        {"interp", FS, F, "V_INTERP_P2_F32 at pc 0x4: a flat input is not interpolated",
         [](Stage& s) { s.runtime.fs_info.inputs[0].is_flat = 1; }},
        {"gs_emit", VS, V,
         "S_SENDMSG at pc 0x0: only geometry shaders emit vertices and cut primitives"},
        {"gs_cut", VS, V,
         "S_SENDMSG at pc 0x0: only geometry shaders emit vertices and cut primitives"},
        {"endpgm", HS, H, "the program never reads its tessellation constants"},
        {"interp_two_ways", FS, F, "interpolants 0 and 1 read parameter 0 in two ways",
         [](Stage& s) { s.runtime.fs_info.num_inputs = 2; }},
        // Every unknown opcode is logged; the first one names the refusal.
        {"division", CS, C, "V_DIV_SCALE_F32 at pc 0x0: unknown opcode"},
        {"or_saveexec", CS, C, "S_OR_SAVEEXEC_B64 at pc 0x8: unknown opcode"},
        {"movrels", CS, C, "S_MOVRELS_B32 at pc 0x0: unknown opcode"},
        {"join_ends_block", CS, C, "S_CBRANCH_JOIN at pc 0x4: unknown opcode"},
        {"descriptor_per_lane", CS, C,
         "Descriptor word 0 does not come from user data or constant memory"},
        {"fetch_call", VS, V,
         "S_SWAPPC_B64 at pc 0x0: Instruction format table incomplete for opcode  (45, "
         "encoding = 0x80000000)",
         [](Stage& s) { s.PointAt(2, kUndecodableFetch); }},
        {"endpgm", FS, F, "Overflow on register arithmetic",
         [](Stage& s) {
             // The expected text names no opcode or pc: the overflow comes from these stage
             // settings, not from an instruction of the program.
             s.runtime.fs_info.num_inputs = 32;
             s.runtime.fs_info.clip_distance_emulation = 1;
         }},
        {"saveexec_after_endpgm", CS, C, "Unreachable instruction"},
        {"scc_as_float", CS, C, "V_ADD_F32 at pc 0x0: Unexpected operand: 253"},
        {"vccz_as_float", CS, C, "V_ADD_F32 at pc 0x0: Unexpected operand: 251"},
        {"execz_as_float", CS, C, "V_ADD_F32 at pc 0x0: Unexpected operand: 252"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Stage stage{pools, c.hw, c.sw};
        // Calling an empty std::function throws std::bad_function_call, so cases without a setup
        // have to be skipped.
        if (c.setup) {
            c.setup(stage);
        }
        // The whole string is compared, including the stage name and address, so a change of
        // wording in the recompiler has to be repeated in the table.
        EXPECT_EQ(stage.Refusal(FindFixture(k_refused_programs, c.program)),
                  fmt::format("{} program at {:#x} refused: {}", StageName(c.hw), kProgramAddress,
                              c.refusal));
        // A new Stage brings its own user data and runtime settings, so the pools are what it has
        // in common with the refused one.
        Stage next{pools, HwStage::Compute, SwStage::Compute};
        EXPECT_EQ(next.Refusal(FindFixture(k_refused_programs, "endpgm")), "");
    }
}

// Workgroups the device cannot run are refused by their size before any translation, even where
// the program would be refused for something else or would meet a barrier; one within the limits,
// or exactly at each of them, compiles.
TEST_F(Refusal, WorkgroupsPastTheDeviceAreRefusedBeforeTranslation) {
    constexpr WorkgroupLimits Limits{.max_invocations = 1024, .max_size = {1024, 1024, 64}};
    struct Sized {
        const char* program;
        std::array<u32, 3> size;
        u32 shared_bytes;
        const char* refusal; // "" for none
    };
    // Sizes are checked per dimension before the product: 256x1x4097 exceeds the total as well,
    // yet the message names z. 32x32x2 passes each dimension and fails only on its 2048
    // invocations, while 256x1x4 gives exactly 1024 and compiles. `no_end` with a zero size
    // reports the size rather than its missing end, which shows the order. For shared memory,
    // 65536 bytes pass and 65536 + 512 = 66048 do not.
    const Sized cases[] = {
        {"cs_barrier", {256, 1, 4}, 1024, ""},
        {"cs_barrier", {1024, 1, 1}, 0, ""},
        {"cs_barrier", {1, 1024, 1}, 0, ""},
        {"cs_barrier", {1, 1, 64}, 0, ""},
        {"cs_barrier", {32, 32, 1}, 0, ""},
        {"cs_barrier", {64, 1, 1}, MaxWorkgroupSharedMemory, ""},
        {"cs_barrier", {256, 1, 4097}, 0,
         "a workgroup of 256x1x4097 is past the device's 64 invocations in z"},
        {"cs_barrier", {2048, 1, 1}, 0,
         "a workgroup of 2048x1x1 is past the device's 1024 invocations in x"},
        {"cs_barrier", {32, 32, 2}, 0,
         "a workgroup of 32x32x2 (2048 invocations) is past the device's 1024"},
        {"cs_barrier", {64, 0, 1}, 0, "a workgroup of 64x0x1 has no invocations in y"},
        {"no_end", {0, 1, 1}, 0, "a workgroup of 0x1x1 has no invocations in x"},
        {"cs_barrier", {64, 1, 1}, MaxWorkgroupSharedMemory + 512,
         "66048 bytes of shared memory are past the 65536 a workgroup may have"},
    };
    for (const Sized& c : cases) {
        // Many rows use the same program, so the size is needed to tell which one failed.
        SCOPED_TRACE(fmt::format("{} {}x{}x{}", c.program, c.size[0], c.size[1], c.size[2]));
        Stage stage{pools, HwStage::Compute, SwStage::Compute};
        stage.limits = Limits;
        stage.runtime.cs_info.workgroup_size = c.size;
        stage.runtime.cs_info.shared_memory_size = c.shared_bytes;
        // An empty text must not get the "refused" prefix, because Refusal returns an empty string
        // for a program that compiles. The first character is tested since comparing the pointers
        // would not compare the contents.
        const std::string expected =
            *c.refusal == '\0' ? std::string{}
                               : fmt::format("{} program at {:#x} refused: {}",
                                             StageName(HwStage::Compute), kProgramAddress,
                                             c.refusal);
        EXPECT_EQ(stage.Refusal(FindFixture(k_refused_programs, c.program)), expected);
    }
}

// Programs whose modules Vulkan once refused (Flat on a vertex stage's lane id, a workgroup
// barrier in a vertex stage, doubles that are all constants, with and without 64-bit floats, two
// interpolants of one parameter, which the guest may point at one output of the vertex stage)
// now validate.
TEST_F(Refusal, ProgramsOnceMadeIntoInvalidModulesValidate) {
    struct Valid {
        const char* program;
        HwStage hw;
        SwStage sw;
        std::function<void(RuntimeInfo&)> setup{};
        // Comes after `setup`, so a row that sets it without a setup has to pass `{}` in between.
        bool float64{};
    };
    const Valid cases[] = {
        {"lane_id", HwStage::Vertex, SwStage::Vertex},
        {"barrier", HwStage::Vertex, SwStage::Vertex},
        {"f64_constant", HwStage::Compute, SwStage::Compute},
        {"f64_constant", HwStage::Compute, SwStage::Compute, {}, true},
        {"interp_both", HwStage::Fragment, SwStage::Fragment,
         [](RuntimeInfo& r) {
             // Inputs 0 and 1 keep their default parameter 0 and input 2 is moved to parameter 1,
             // so three inputs read two parameters.
             r.fs_info.num_inputs = 3;
             r.fs_info.inputs[2].param_index = 1;
         }},
    };
    for (const Valid& c : cases) {
        SCOPED_TRACE(c.program);
        Stage stage{pools, c.hw, c.sw};
        if (c.setup) {
            c.setup(stage.runtime);
        }
        // Set for each row, so that the constant doubles are compiled once without 64-bit floats
        // and once with them.
        stage.profile.supports_float64 = c.float64;
        EXPECT_EQ(stage.Refusal(FindFixture(k_refused_programs, c.program)), "");
    }
}

} // namespace
} // namespace Shader

namespace Shader {
namespace {

// Returns a fixed phrase when nothing is thrown, so a missing refusal cannot be mistaken for one
// with an empty text. An assertion that ends the process never gets back here.
std::string RefusalOf(const std::function<void()>& failing) {
    try {
        failing();
    } catch (const Refused& refused) {
        return refused.what();
    }
    return "no refusal";
}

// Needs no return statement, because UNREACHABLE_MSG does not come back to its caller.
bool Faulting(void*, void*) {
    UNREACHABLE_MSG("assertion in a fault handler");
}

// While a program is translated, the library's assertions refuse it with their text; outside a
// translation, on another thread, in a fault handler or with an exception in flight they still
// end the process.
TEST(TranslationScopeDeathTest, AssertionsRefuseOnlyInsideATranslation) {
    {
        const TranslationScope scope;
        // The text is the formatted message alone; the "Assertion Failed!" heading appears only
        // when the process is ended, as in the last check.
        EXPECT_EQ(RefusalOf([] { ASSERT_MSG(1 + 1 == 3, "sum {}", 3); }), "sum 3");
        // rfind with position 0 matches only at the start of the string, so this tests a prefix
        // and leaves out the line number that follows the file name.
        EXPECT_EQ(RefusalOf([] { UNREACHABLE(); }).rfind("Unreachable code! (refusal_test.cpp:", 0),
                  0u);
        {
            // Closing a nested scope must leave the outer one in force. If its destructor simply
            // switched refusals off, the next assertion would end the test process.
            const TranslationScope inner;
        }
        EXPECT_EQ(RefusalOf([] { UNREACHABLE_MSG("after an inner scope"); }),
                  "after an inner scope");
        // The scope covers the thread that opened it. Were the new thread to throw Refused
        // instead, the exception would escape its function and std::terminate would abort, which
        // is not exit code 23.
        EXPECT_EXIT(std::thread([] { UNREACHABLE_MSG("on another thread"); }).join(),
                    testing::ExitedWithCode(23), "on another thread");
        // The handler is registered in the death test's child process, so it does not stay behind
        // in the parent. The scope is still open here, yet the assertion must end the process.
        EXPECT_EXIT(
            {
                Core::SignalDispatch::Instance()->RegisterAccessFaultHandler(&Faulting, 0);
                Core::SignalDispatch::Instance()->DispatchAccessViolation(nullptr, nullptr);
            },
            testing::ExitedWithCode(23), "assertion in a fault handler");
        EXPECT_EXIT(
            {
                struct Asserts {
                    // Destructors are noexcept by default, which alone would turn a throw into
                    // std::terminate. With noexcept(false), the exception already in flight is
                    // what rules out throwing.
                    ~Asserts() noexcept(false) {
                        ASSERT_MSG(false, "while unwinding");
                    }
                };
                try {
                    // Has to be constructed before the throw: unwinding then destroys it, and its
                    // assertion fails while "first" is still in flight.
                    Asserts asserts;
                    throw std::runtime_error{"first"};
                } catch (...) {
                }
            },
            testing::ExitedWithCode(23), "while unwinding");
    }
    // The scope has closed by now, so the same kind of assertion ends the process with code 23 and
    // prints its heading.
    EXPECT_EXIT(ASSERT_MSG(false, "outside a translation"), testing::ExitedWithCode(23),
                "Assertion Failed!\noutside a translation");
}

} // namespace
} // namespace Shader
