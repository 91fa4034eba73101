// Sharpening of the upscaler's result: RCAS on colours scaled into 0..1 by the brightest channel
// of the neighbourhood, blended by `amount`; above 1 it extrapolates past the filtered colour.
// The includer declares result_img's storage format.

#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform readonly image2D resolved_img;

layout(push_constant) uniform Push {
    float amount;
};

float color_scale = 1.0;

vec3 LoadColor(ivec2 p) {
    const ivec2 last = imageSize(resolved_img) - 1;
    return max(imageLoad(resolved_img, clamp(p, ivec2(0), last)).rgb, vec3(0.0));
}

#define RCAS_T float
#define RCAS_V3 vec3
#define RCAS_LOAD(p) (LoadColor(p) / color_scale)
#define RCAS_DENOISE
#include "rcas.glsl"

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result_img)))) {
        return;
    }
    const float a = clamp(amount, 0.0, 2.0);
    const vec3 center = LoadColor(p);
    if (a == 0.0) {
        imageStore(result_img, p, vec4(center, 1.0));
        return;
    }
    const vec3 l = LoadColor(p + ivec2(-1, 0));
    const vec3 r = LoadColor(p + ivec2(1, 0));
    const vec3 t = LoadColor(p + ivec2(0, -1));
    const vec3 b = LoadColor(p + ivec2(0, 1));
    const vec3 hi = max(max(max(l, r), max(t, b)), center);
    const vec3 lo = min(min(min(l, r), min(t, b)), center);
    color_scale = max(1.0, max(hi.r, max(hi.g, hi.b)));
    if (all(lessThanEqual(hi - lo, vec3(1e-6 * color_scale)))) {
        imageStore(result_img, p, vec4(center, 1.0));
        return;
    }
    const vec3 sharpened = RcasFilter(p, exp2(-2.0 * (1.0 - min(a, 1.0)))) * color_scale;
    imageStore(result_img, p, vec4(clamp(mix(center, sharpened, a), 0.0, color_scale), 1.0));
}
