#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

// Turns the fault bitmap into a list of page addresses and clears it. Entry 0 of the output
// counts the pages found (it may run past the capacity); entries 1 and up hold addresses.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint CACHING_PAGEBITS = 12;
layout(constant_id = 1) const uint MAX_PAGE_FAULTS = 1024;

layout(std430, set = 0, binding = 0) buffer input_buf {
    uint fault_buffer[];
};
layout(std430, set = 0, binding = 1) buffer output_buf32 {
    uint download_buffer32[];
};
layout(std430, set = 0, binding = 1) buffer output_buf {
    uint64_t download_buffer[];
};

void main() {
    const uint index = gl_GlobalInvocationID.x;
    if (index >= fault_buffer.length()) {
        return;
    }
    uint word = fault_buffer[index];
    if (word == 0) {
        return;
    }
    fault_buffer[index] = 0;
    while (word != 0) {
        const uint store_index = atomicAdd(download_buffer32[0], 1) + 1;
        if (store_index >= MAX_PAGE_FAULTS) {
            return;
        }
        const uint bit = findLSB(word);
        word &= word - 1;
        download_buffer[store_index] = uint64_t(index * 32 + bit) << CACHING_PAGEBITS;
    }
}
