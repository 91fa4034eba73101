#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Stand-in post pass: result = (pre-pass red, 13, pre-pass blue, 1). With CONSTANTS, the first
// six texels of row 0 show the main constant block instead: its floats as they are, its integers
// converted (words 0-3, 4-7, 8-11, then 12, 13, 16, 17, then 18-21, then 22-24 and 0).
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 6) uniform texture2D exposure;
layout(set = 0, binding = 9) uniform texture2D prepass;
layout(set = 0, binding = 22, rgba16f) uniform writeonly image2D history_color;
layout(set = 0, binding = 23, rgba16f) uniform writeonly image2D result;
layout(set = 0, binding = 27, rgba8) uniform writeonly image2D history_features;
layout(set = 0, binding = 32) buffer Scratch { uint words[]; } scratch;
layout(set = 0, binding = 43) uniform Main { uvec4 w[6]; uvec2 tail; } main_block;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 pre = texelFetch(prepass, p, 0);
    vec4 value = vec4(pre.r, 13.0, pre.b, texelFetch(exposure, ivec2(0), 0).r);
#ifdef CONSTANTS
    if (p.y == 0 && p.x < 6) {
        const uvec4 tail = uvec4(main_block.w[5].zw, main_block.tail);
        vec4 shown[6] = vec4[6](uintBitsToFloat(main_block.w[0]), uintBitsToFloat(main_block.w[1]),
                                uintBitsToFloat(main_block.w[2]),
                                vec4(uintBitsToFloat(main_block.w[3].xy), vec2(main_block.w[4].xy)),
                                vec4(vec3(main_block.w[4].zw, main_block.w[5].x),
                                     uintBitsToFloat(main_block.w[5].y)),
                                vec4(uintBitsToFloat(tail.x), float(tail.y),
                                     uintBitsToFloat(tail.z), 0.0));
        value = shown[p.x];
    }
#endif
    imageStore(result, p, value);
    imageStore(history_color, p, value);
    imageStore(history_features, p, vec4(0.5));
    if (gl_LocalInvocationIndex != 0) {
        return;
    }
    atomicAdd(scratch.words[13], 1u);
    if (gl_WorkGroupID == uvec3(0)) {
        scratch.words[30] = atomicAdd(scratch.words[16], 1u) + 1u;
    }
}
