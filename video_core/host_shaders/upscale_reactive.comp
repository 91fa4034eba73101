#version 450

// Reactive mask: how much the blended draws changed each pixel of the opaque scene, relative to
// its brightness. Changes below the threshold count as none.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D opaque;
layout(set = 0, binding = 1, rgba16f) uniform readonly image2D scene;
layout(set = 0, binding = 2, r8) uniform writeonly image2D reactive;

layout(push_constant) uniform Push {
    float scale;
    float max_value;
    float threshold;
};

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(scene)))) {
        return;
    }
    const vec3 before = max(imageLoad(opaque, p).rgb, vec3(0.0));
    const vec3 after = max(imageLoad(scene, p).rgb, vec3(0.0));
    const vec3 diff = abs(after - before);
    const vec3 both = max(after, before);
    const float peak = max(both.r, max(both.g, both.b));
    const float change = max(diff.r, max(diff.g, diff.b)) / max(peak, 0.001);
    const float value = change * scale;
    imageStore(reactive, p, vec4(value < threshold ? 0.0 : min(value, max_value)));
}
