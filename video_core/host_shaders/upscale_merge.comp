#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Writes the upscaled colour into the guest's scene image, keeping the scene's alpha. Mode 1
// shows the reactive mask over a dimmed image, mode 2 the motion vectors (and object motion)
// over grey.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D upscaled;
layout(set = 0, binding = 1, rgba16f) uniform image2D scene;
layout(set = 0, binding = 2, r8) uniform readonly image2D reactive;
layout(set = 0, binding = 3) uniform texture2D motion;
layout(set = 0, binding = 4) uniform texture2D objects;

layout(push_constant) uniform Push {
    uint mode;
};

// The texel of an image of another size at the scene position p.
ivec2 Scaled(ivec2 p, ivec2 size, ivec2 scene_size) {
    return min(p * size / scene_size, size - 1);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 scene_size = imageSize(scene);
    if (any(greaterThanEqual(p, scene_size))) {
        return;
    }
    vec3 color = imageLoad(upscaled, p).rgb;
    const float alpha = imageLoad(scene, p).a;
    if (mode == 1u) {
        const float mask = imageLoad(reactive, Scaled(p, imageSize(reactive), scene_size)).r;
        color = mix(color * 0.25, vec3(4.0, 0.0, 0.0), mask);
    } else if (mode == 2u) {
        const ivec2 motion_size = textureSize(motion, 0);
        const ivec2 at = Scaled(p, motion_size, scene_size);
        const vec2 mv = texelFetch(motion, at, 0).xy;
        const bool object =
            textureSize(objects, 0) == motion_size && texelFetch(objects, at, 0).z > 0.99;
        const float luma = dot(min(color, vec3(1.0)), vec3(0.3, 0.6, 0.1)) * 0.3;
        color = vec3(luma) + vec3(clamp(abs(mv.x) / 8.0, 0.0, 1.0),
                                  clamp(abs(mv.y) / 8.0, 0.0, 1.0), object ? 0.6 : 0.0);
    }
    imageStore(scene, p, vec4(color, alpha));
}
