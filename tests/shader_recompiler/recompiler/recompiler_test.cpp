/*
 * Runs hand-encoded GCN words through TranslateProgram and checks the shape of the IR that comes
 * back, then sorts a table of opcodes by how their translation ends. The tests on whole programs
 * go through a Translation, whose pools hold the blocks of the returned program, so a second run
 * reuses the storage of the first. The opcode survey instead decodes and translates single
 * instructions in a forked child, because an assertion outside a translation ends the process, and
 * the parent turns the child's exit status into a result.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "gcn_fixture.h"
#include "opcode_lines.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/module_validation.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/refusal.h"

namespace Shader {
namespace {

// s_mov_b32 vcc_hi, 0x1000 / v_mov_b32 v1, 0 / s_endpgm
constexpr std::array<u32, 4> MINIMAL{0xBEEB03FF, 0x00001000, 0x7E020280, 0xBF810000};

// One object owns everything a translation refers to. A program returned by Run points at blocks
// in `pools`, so it must not be used once this object is gone or after the next Run.
struct Translation {
    // Info gets no user data and no program address, which is why a refusal raised through this
    // helper names address 0x0.
    explicit Translation(HwStage hw = HwStage::Compute, SwStage sw = SwStage::Compute)
        : info{hw, sw, 0x77, {}}, runtime{sw, hw} {
        runtime.cs_info.workgroup_size = {64, 1, 1};
    }
    IR::Program Run(std::span<const u32> code) {
        return TranslateProgram(code, pools, info, runtime, profile);
    }
    Pools pools;
    Info info;
    RuntimeInfo runtime;
    Profile profile;
};

TEST(TranslateProgramTest, MinimalProgramIsStructuredAndCollected) {
    Translation t;
    const IR::Program program = t.Run(MINIMAL);
    // Stops the test here if the list is empty, since front() on an empty container is undefined.
    ASSERT_FALSE(program.syntax_list.empty());
    EXPECT_EQ(program.syntax_list.front().type, IR::AbstractSyntaxNode::Type::Block);
    EXPECT_EQ(program.blocks.front(), program.syntax_list.front().data.block);
    // Instructions are counted, not words: s_mov_b32 takes two words because of its literal, so
    // the four words of MINIMAL give three entries.
    EXPECT_EQ(program.ins.size(), 3u);
    EXPECT_FALSE(program.post_order_blocks.empty());
}

TEST(TranslateProgramTest, SecondTranslationReusesThePools) {
    Translation t;
    const IR::Program first = t.Run(MINIMAL);
    // The pointer is taken before the second run, because that run hands the same storage out
    // again. Afterwards only addresses are compared; reading through `first` would see the second
    // program.
    const IR::Block* first_block = first.blocks.front();
    const IR::Program second = t.Run(MINIMAL);
    // The pools were emptied and refilled: the first result's storage now holds the second's.
    EXPECT_EQ(second.blocks.front(), first_block);
}

// A branch back to the first instruction: the program's set-up runs once, in a block ahead of
// the loop, and reading a register the loop writes ends (it once followed the loop for ever).
TEST(TranslateProgramTest, LoopBackToTheFirstInstructionStartsAfterAnEntryBlock) {
    // v_mov_b32 v1, s50 / s_branch -2
    const std::array<u32, 2> code{0x7E020232, 0xBF82FFFE};
    // The same as a counted loop: s_add_u32 s8, s8, 1 / s_cmp_lt_u32 s8, 5 / s_cbranch_scc1 -3 /
    // s_endpgm
    const std::array<u32, 4> counted{0x80088108, 0xBF0A8508, 0xBF85FFFD, 0xBF810000};
    // Branch offsets count words from the following instruction. In `code` the branch is at byte
    // 4, so its target is 8 - 2 * 4 = 0; in `counted` it is at byte 8, so 12 - 3 * 4 = 0. One loop
    // has no way out, the other leaves once s8 is no longer below 5. Spans let one loop take
    // arrays of different lengths.
    for (const std::span<const u32> words :
         {std::span<const u32>{code}, std::span<const u32>{counted}}) {
        Translation t;
        const IR::Program program = t.Run(words);
        const auto& list = program.syntax_list;
        ASSERT_GE(list.size(), 2u);
        ASSERT_EQ(list[0].type, IR::AbstractSyntaxNode::Type::Block);
        const IR::Block& entry = *list[0].data.block;
        // Without predecessors no back edge can run the entry again, so the Prologue looked for
        // next executes once.
        EXPECT_TRUE(entry.ImmPredecessors().empty());
        EXPECT_TRUE(std::any_of(entry.begin(), entry.end(), [](const IR::Inst& inst) {
            return inst.GetOpcode() == IR::Opcode::Prologue;
        }));
        // The loop goes back to a header after the entry, never to the entry.
        const auto repeat = std::find_if(list.begin(), list.end(), [](const auto& node) {
            return node.type == IR::AbstractSyntaxNode::Type::Repeat;
        });
        // An end iterator may not be dereferenced, so a missing Repeat node has to stop the test
        // before its header is read.
        ASSERT_NE(repeat, list.end());
        EXPECT_NE(repeat->data.repeat.loop_header, &entry);
        Backend::Bindings bindings{};
        // Emission follows pointers from `program` into the pools of `t`, so it has to happen
        // while this iteration's `t` is alive.
        const std::vector<u32> module =
            Backend::SPIRV::EmitSPIRV(t.profile, t.runtime, program, bindings);
        EXPECT_EQ(Backend::SPIRV::ValidateModule(module), "");
    }
}

TEST(TranslateProgramTest, EmptyCodeIsRefused) {
    try {
        static_cast<void>(Translation{}.Run({}));
        // Reached only when Run returns normally; without it, a translation that accepted the
        // empty span would pass unnoticed.
        ADD_FAILURE() << "translated";
    } catch (const Refused& refused) {
        EXPECT_STREQ(refused.what(),
                     "cs program at 0x0 refused: TranslateProgram received an empty instruction "
                     "stream");
    }
}

// The words are MINIMAL without its leading s_mov_b32. Exit code 7 is reached only if Run returns,
// so the code and the text on stderr together show that the warning was printed and the
// translation still finished.
TEST(TranslateProgramDeathTest, UnexpectedFirstWordOnlyWarns) {
    const std::array<u32, 2> code{0x7E020280, 0xBF810000};
    EXPECT_EXIT(
        {
            Translation t;
            static_cast<void>(t.Run(code));
            std::exit(7);
        },
        testing::ExitedWithCode(7), "First instruction is not s_mov_b32 vcc_hi, #imm");
}

// How decoding and translating one instruction ends: 0 translated, 1 reported as unknown (the
// program is then refused by that opcode), 2 stopped on the way.
int TranslateAlone(std::span<const u32> words) {
    // The child takes the consequences of a failed assertion, so one opcode cannot end the survey
    // of the others.
    const pid_t pid = fork();
    if (pid == 0) {
        Gcn::GcnCodeSlice slice{words};
        const Gcn::GcnInst inst = Gcn::GcnDecodeContext{}.decodeInstruction(slice);
        Pools pools;
        Info info{HwStage::Compute, SwStage::Compute, 1, {}};
        RuntimeInfo runtime{SwStage::Compute, HwStage::Compute};
        Profile profile;
        Gcn::Translator translator{info, runtime, profile};
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        translator.Translate(block, 0, IR::Condition::True, std::span{&inst, 1});
        // _exit skips static destructors and leaves stdio buffers inherited from the parent
        // unflushed; a normal exit could print their contents a second time.
        _exit(info.translation_failed ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Statuses 0 and 1 pass through. An assertion that exits with 23 is above 1 and gives 2, as
    // does death by a signal, where WIFEXITED is false.
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : 2;
}

TEST(TranslateProgramTest, OpcodesThatStillEndTheProcess) {
    std::string reported;
    std::string stopped;
    // Lines are appended in table order, so the expected text has to list opcodes in the order of
    // k_opcode_lines. An opcode that starts to translate falls into the default case, and its line
    // must then leave the expectation.
    for (const AsmFixture& line : k_opcode_lines) {
        switch (TranslateAlone(line.words)) {
        case 1:
            reported += std::string{line.text} + "\n";
            break;
        case 2:
            stopped += std::string{line.text} + "\n";
            break;
        default:
            break;
        }
    }
    // Reported by name, then the program is refused.
    EXPECT_EQ(reported, "s_rfe_b64 s[0:1]\n"
                        "s_cbranch_join s0\n"
                        "s_sethalt 1\n"
                        "s_dcache_inv\n"
                        "s_icache_inv\n"
                        "s_sleep 1\n"
                        "s_setreg_b32 hwreg(HW_REG_MODE), s0\n"
                        "s_getreg_b32 s0, hwreg(HW_REG_MODE)\n"
                        "v_qsad_pk_u16_u8 v[0:1], v[2:3], v4, v[6:7]\n"
                        "v_mqsad_u32_u8 v[0:3], v[4:5], v6, v[8:11]\n"
                        "v_trig_preop_f64 v[0:1], v[2:3], v4\n"
                        "v_div_fixup_f64 v[0:1], v[2:3], v[4:5], v[6:7]\n"
                        "v_div_scale_f64 v[0:1], vcc, v[2:3], v[4:5], v[6:7]\n"
                        "v_ldexp_f64 v[0:1], v[2:3], v4\n"
                        "v_rcp_clamp_f64 v[0:1], v[2:3]\n"
                        "v_cvt_pkaccum_u8_f32 v0, v1, v2\n"
                        "v_sad_hi_u8 v0, v1, v2, v3\n"
                        "v_msad_u8 v0, v1, v2, v3\n"
                        "ds_gws_init v0 gds\n"
                        "ds_gws_barrier v0 gds\n"
                        "ds_ordered_count v0, v1 gds\n"
                        "ds_wrap_rtn_b32 v0, v1, v2, v3\n"
                        "ds_condxchg32_rtn_b64 v[0:1], v2, v[4:5]\n"
                        "buffer_wbinvl1\n"
                        "buffer_wbinvl1_vol\n"
                        "image_gather4_c_b_cl v[0:3], v[4:11], s[8:15], s[16:19] dmask:0x1\n"
                        "s_cbranch_g_fork s[0:1], s[2:3]\n"
                        "s_cbranch_i_fork s[0:1], 4\n"
                        "s_setvskip s0, s1\n"
                        "s_setkill 1\n"
                        "v_clrexcp\n"
                        "v_clrexcp_e64\n"
                        "v_log_legacy_f32 v0, v1\n"
                        "v_exp_legacy_f32 v0, v1\n"
                        "ds_nop\n"
                        "ds_gws_sema_v gds\n"
                        "ds_gws_sema_p gds\n"
                        "ds_gws_sema_br v0 gds\n"
                        "ds_gws_sema_release_all gds\n"
                        "ds_write_b96 v0, v[1:3]\n"
                        "ds_write_b128 v0, v[1:4]\n"
                        "ds_read_b96 v[0:2], v3\n"
                        "ds_read_b128 v[0:3], v4\n"
                        "image_sample_cd_cl v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf\n"
                        "image_sample_c_cd_cl_o v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf\n");
    // Nothing stops before translation: every operation of the table decodes.
    EXPECT_EQ(stopped, "");
}

} // namespace
} // namespace Shader
