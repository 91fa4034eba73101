#pragma once

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/pools.h"
#include "support/ir_check.h"

namespace Shader::Test {

// A program built block by block by the test; blocks keep the order they are made in.
class IrProgramTest : public testing::Test {
protected:
    IR::Block* NewBlock() {
        IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }

    void CheckUses() const {
        EXPECT_EQ(CheckUseLists(program.blocks), "");
    }

    Pools pools;
    Info info;
    IR::Program program{info};
};

} // namespace Shader::Test
