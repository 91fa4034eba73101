#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "gcn_fixture.h"
#include "opcode_lines.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/recompiler.h"

namespace Shader {
namespace {

// s_mov_b32 vcc_hi, 0x1000 / v_mov_b32 v1, 0 / s_endpgm
constexpr std::array<u32, 4> MINIMAL{0xBEEB03FF, 0x00001000, 0x7E020280, 0xBF810000};

struct Translation {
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
    ASSERT_FALSE(program.syntax_list.empty());
    EXPECT_EQ(program.syntax_list.front().type, IR::AbstractSyntaxNode::Type::Block);
    EXPECT_EQ(program.blocks.front(), program.syntax_list.front().data.block);
    EXPECT_EQ(program.ins.size(), 3u);
    EXPECT_FALSE(program.post_order_blocks.empty());
}

TEST(TranslateProgramTest, SecondTranslationReusesThePools) {
    Translation t;
    const IR::Program first = t.Run(MINIMAL);
    const IR::Block* first_block = first.blocks.front();
    const IR::Program second = t.Run(MINIMAL);
    // The pools were emptied and refilled: the first result's storage now holds the second's.
    EXPECT_EQ(second.blocks.front(), first_block);
}

TEST(TranslateProgramDeathTest, EmptyCodeAndUnknownOpcodesStop) {
    EXPECT_EXIT(Translation{}.Run({}), testing::ExitedWithCode(23),
                "TranslateProgram received an empty instruction stream");
    // s_mov_b32 vcc_hi, 0x1000 / s_movrels_b32 s0, s0 / v_mov_b32 v1, 0 / s_endpgm
    const std::array<u32, 5> unknown{0xBEEB03FF, 0x00001000, 0xBE802E00, 0x7E020280, 0xBF810000};
    EXPECT_EXIT(Translation{}.Run(unknown), testing::ExitedWithCode(23),
                "Unknown opcode S_MOVRELS_B32(.|\n)*Shader translation has failed");
}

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
// program then stops at "Shader translation has failed"), 2 stopped on the way.
int TranslateAlone(std::span<const u32> words) {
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
        _exit(info.translation_failed ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? WEXITSTATUS(status) : 2;
}

TEST(TranslateProgramTest, OpcodesThatStillEndTheProcess) {
    std::string reported;
    std::string stopped;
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
    // Reported by name, then the translation stops at "Shader translation has failed".
    EXPECT_EQ(reported, "s_rfe_b64 s[0:1]\n"
                        "s_sethalt 1\n"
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
                        "ds_ordered_count v0, v1 gds\n"
                        "ds_wrap_rtn_b32 v0, v1, v2, v3\n"
                        "ds_condxchg32_rtn_b64 v[0:1], v2, v[4:5]\n"
                        "image_gather4_c_b_cl v[0:3], v[4:11], s[8:15], s[16:19] dmask:0x1\n");
    // Stopped before translation: the decoder's format table has no entry for them.
    EXPECT_EQ(stopped, "s_cbranch_join s0\n"
                       "s_dcache_inv\n"
                       "ds_gws_init v0 gds\n"
                       "ds_gws_barrier v0 gds\n"
                       "buffer_wbinvl1\n"
                       "buffer_wbinvl1_vol\n");
}

} // namespace
} // namespace Shader
