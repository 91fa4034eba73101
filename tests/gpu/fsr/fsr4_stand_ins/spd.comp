#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Stand-in exposure pass: counts its work groups and writes exposure 2.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) uniform texture2D color;
layout(set = 0, binding = 21, r32ui) uniform uimage2D counter;
layout(set = 0, binding = 22, r32f) uniform writeonly image2D luminance;
layout(set = 0, binding = 23, r32f) uniform writeonly image2D exposure;
layout(set = 0, binding = 43) uniform Spd { uvec4 a; vec4 b; } spd;
void main() {
    if (gl_LocalInvocationIndex != 0) {
        return;
    }
    imageAtomicAdd(counter, ivec2(0), 1u);
    imageStore(luminance, ivec2(gl_WorkGroupID.xy), vec4(texelFetch(color, ivec2(0), 0).r));
    if (gl_WorkGroupID == uvec3(0)) {
        imageStore(exposure, ivec2(0), vec4(2.0 + 0.0 * float(spd.a.x)));
    }
}
