#version 450

// Many buffer copies in one dispatch: workgroup g copies entry g of the table, word by word.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(push_constant) uniform Constants {
    uint copy_count;
};

struct CopyEntry {
    uint src_word;
    uint dst_word;
    uint word_count;
    uint pad;
};

layout(std430, set = 0, binding = 0) readonly buffer Source {
    uint src[];
};
layout(std430, set = 0, binding = 1) writeonly buffer Destination {
    uint dst[];
};
layout(std430, set = 0, binding = 2) readonly buffer Table {
    CopyEntry copies[];
};

void main() {
    const uint g = gl_WorkGroupID.x;
    if (g >= copy_count) {
        return;
    }
    const CopyEntry entry = copies[g];
    for (uint i = gl_LocalInvocationIndex; i < entry.word_count; i += 64) {
        dst[entry.dst_word + i] = src[entry.src_word + i];
    }
}
