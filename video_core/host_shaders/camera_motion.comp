#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

#include "camera_motion.glsl"

layout(binding = 0) uniform texture2D depth_tex;
layout(binding = 1, rg16f) uniform writeonly image2D motion_img;
// x, y: motion; z: coverage; w: the depth the object wrote.
layout(binding = 2) uniform texture2D object_tex;

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    const float depth = texelFetch(depth_tex, p, 0).x;
    vec2 result = Reproject(p, depth).motion;
    if (mode == 1u) {
        const vec4 o = texelFetch(object_tex, p, 0);
        const float threshold = max(2e-7, (proj.z - depth) * 0.01);
        if (o.z > 0.99 && abs(o.w - depth) < threshold && !any(isnan(o.xy)) &&
            !any(isinf(o.xy))) {
            result = o.xy;
        }
    }
    imageStore(motion_img, p, vec4(result, 0.0, 0.0));
}
