#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

// FSR 1 as a compute pass: each workgroup covers a 16 x 16 tile of the output, four pixels per
// lane.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D OutputTexture;

#include "fsr.glsl"

u16vec2 Remap8x8(uint16_t lane) {
    return u16vec2((lane >> 1us) & 7us, ((lane >> 3us) & 6us) | (lane & 1us));
}

void main() {
    const uvec2 origin =
        uvec2(Remap8x8(uint16_t(gl_LocalInvocationIndex))) + gl_WorkGroupID.xy * 16u;
    const uvec2 size = uvec2(imageSize(OutputTexture));
    const uvec2 corner[4] = uvec2[](uvec2(0, 0), uvec2(8, 0), uvec2(8, 8), uvec2(0, 8));
    for (int i = 0; i < 4; ++i) {
        const uvec2 pos = origin + corner[i];
        // The last row and column of tiles reach past the image.
        if (any(greaterThanEqual(pos, size))) {
            continue;
        }
        f16vec3 color = Filter(pos);
        if (Sample.x == 1u) {
            color *= color;
        }
        imageStore(OutputTexture, ivec2(pos), vec4(color, 1.0));
    }
}
