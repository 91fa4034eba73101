#pragma once

#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {

// The per-worker pools one translation fills; emptied as a whole by the next one.
struct Pools {
    static constexpr size_t InstPoolSize = 8192;
    static constexpr size_t BlockPoolSize = 32;

    // Declared first so that it outlives the blocks that link its instructions.
    Common::ObjectPool<IR::Inst> inst_pool{InstPoolSize};
    Common::ObjectPool<IR::Block> block_pool{BlockPoolSize};

    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }
};

} // namespace Shader
