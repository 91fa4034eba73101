#pragma once

#include <array>
#include <vector>

#include "common/object_pool.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Test {

// A program under construction: blocks listed in program order; post order is the reverse.
class ProgramFixture {
public:
    explicit ProgramFixture(SwStage stage = SwStage::Compute)
        : info{HwStage::Compute, stage, 0x1234, user_data} {}

    IR::Block& NewBlock() {
        IR::Block* block = block_pool.Create(inst_pool);
        if (!program.blocks.empty()) {
            program.blocks.back()->AddBranch(block);
        }
        program.blocks.push_back(block);
        program.post_order_blocks.insert(program.post_order_blocks.begin(), block);
        return *block;
    }

    static IR::Inst* Inst(const IR::Value& value) {
        return value.InstOrNull();
    }

    // A 64-bit pointer taken from two user-data registers.
    static IR::Value UserPointer(IR::IREmitter& ir, u32 reg) {
        return ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg(reg)),
                                     ir.GetUserData(IR::ScalarReg(reg + 1)));
    }

    // A 64-bit pointer read from dwords `offset` and `offset + 1` of a table.
    static IR::Value TablePointer(IR::IREmitter& ir, const IR::Value& table, u32 offset) {
        return ir.CompositeConstruct(ir.ReadConst(table, ir.Imm32(offset)),
                                     ir.ReadConst(table, ir.Imm32(offset + 1)));
    }

    std::array<u32, 16> user_data{};
    Common::ObjectPool<IR::Inst> inst_pool{256};
    Common::ObjectPool<IR::Block> block_pool{8};
    Info info;
    IR::Program program{info};
};

} // namespace Shader::Test
