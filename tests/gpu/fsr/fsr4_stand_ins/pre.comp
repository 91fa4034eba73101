#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Stand-in pre pass: output = (colour red, 1, exposure, 1); copies both constant blocks into the
// scratch buffer.
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 3) uniform texture2D color;
layout(set = 0, binding = 6) uniform texture2D exposure;
layout(set = 0, binding = 24, rgba16f) uniform writeonly image2D prepass_output;
layout(set = 0, binding = 32) buffer Scratch { uint words[]; } scratch;
layout(set = 0, binding = 43) uniform Main { uvec4 w[6]; uvec2 tail; } main_block;
layout(set = 0, binding = 34) uniform Weights { uvec4 w[64]; } weights;
#ifdef BAD_BINDING
layout(set = 0, binding = 40) uniform Extra { uint x; } extra;
#endif
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    float e = texelFetch(exposure, ivec2(0), 0).r;
#ifdef BAD_BINDING
    e += float(extra.x);
#endif
    imageStore(prepass_output, p, vec4(texelFetch(color, ivec2(0), 0).r, 1.0, e, 1.0));
    if (gl_LocalInvocationIndex != 0) {
        return;
    }
    atomicAdd(scratch.words[0], 1u);
    if (gl_WorkGroupID != uvec3(0)) {
        return;
    }
    scratch.words[17] = atomicAdd(scratch.words[16], 1u) + 1u;
    for (int i = 0; i < 24; ++i) {
        scratch.words[200 + i] = main_block.w[i / 4][i % 4];
    }
    scratch.words[224] = main_block.tail.x;
    scratch.words[225] = main_block.tail.y;
    for (int i = 0; i < 4; ++i) {
        scratch.words[240 + i] = weights.w[0][i];
    }
}
