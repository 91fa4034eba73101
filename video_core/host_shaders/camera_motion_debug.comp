#version 450
#extension GL_EXT_samplerless_texture_functions : require
#extension GL_GOOGLE_include_directive : require

#include "camera_motion.glsl"

layout(binding = 0) uniform texture2D depth_tex;
layout(binding = 1, rgba8) uniform image2D color_img;
layout(binding = 2, std430) readonly buffer PrevFrame {
    uint prev_frame[];
};
layout(binding = 3, std430) writeonly buffer NextFrame {
    uint next_frame[];
};

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= int(size.x) || p.y >= int(size.y)) {
        return;
    }
    const float depth = texelFetch(depth_tex, p, 0).x;
    const Reprojection r = Reproject(p, depth);
    const vec4 current = imageLoad(color_img, p);
    next_frame[p.y * int(size.x) + p.x] = packUnorm4x8(current);

    if (mode == 3u || mode == 4u) {
        const ivec2 q = ivec2(floor(r.uv * size + r.motion + previous_jitter - jitter));
        vec4 prev = vec4(0.0, 0.0, 0.0, 1.0);
        if (all(greaterThanEqual(q, ivec2(0))) && all(lessThan(q, ivec2(size)))) {
            prev = unpackUnorm4x8(prev_frame[q.y * int(size.x) + q.x]);
        }
        const vec3 shown = mode == 3u ? prev.rgb : abs(prev.rgb - current.rgb) * 4.0;
        imageStore(color_img, p, vec4(shown, current.a));
        return;
    }
    if (mode == 1u) {
        imageStore(color_img, p, vec4(fract(4.0 * depth), depth, depth < 0.0 ? 1.0 : 0.0, 1.0));
        return;
    }
    if (mode == 2u) {
        const float v = r.z / 50.0;
        imageStore(color_img, p, vec4(fract(4.0 * v), v, v < 0.0 ? 1.0 : 0.0, 1.0));
        return;
    }
    const vec3 tint = r.sky ? vec3(0.0, 0.0, 0.3)
                            : vec3(0.5 + r.motion.x / 128.0, 0.5 + r.motion.y / 128.0, 0.5);
    imageStore(color_img, p, vec4(mix(current.rgb, tint, 0.75), current.a));
}
