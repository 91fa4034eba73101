#version 450

// Built-in temporal anti-aliasing at equal render and output size: resolves the jittered frame
// against the reprojected history, keeping history texels of the same surface only, and clamps
// (or clips in YCoCg) the history into the current neighbourhood.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D color_tex;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(set = 0, binding = 2) uniform sampler2D motion_tex;
layout(set = 0, binding = 3) uniform sampler2D history_tex;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D result_img;
layout(set = 0, binding = 5, rgba32f) uniform writeonly image2D next_history;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D diagnostic_img;

layout(push_constant) uniform Push {
    vec2 jitter;
    uint reset_history;
    uint pad; // low 8 bits: diagnostic mode; bits 8..12: variant flags
    vec4 proj;
    vec4 prev_proj;
    vec4 previous_z;
};

const uint VariantTonemappedBlend = 1u;
const uint VariantClip = 2u;
const uint VariantVarianceBox = 4u;
const uint VariantFiltered = 8u;
const uint VariantStrictDepth = 16u;

float Luma(vec3 c) {
    return dot(c, vec3(0.2126, 0.7152, 0.0722));
}

vec3 Tonemap(vec3 c) {
    c = max(c, vec3(0.0));
    return c / (1.0 + Luma(c));
}

vec3 Untonemap(vec3 c) {
    return c / max(1.0 - Luma(c), 0.0001);
}

vec3 ToYCoCg(vec3 c) {
    return vec3(dot(c, vec3(0.25, 0.5, 0.25)), dot(c, vec3(0.5, 0.0, -0.5)),
                dot(c, vec3(-0.25, 0.5, -0.25)));
}

vec3 FromYCoCg(vec3 y) {
    return vec3(y.x + y.y - y.z, y.x + y.z, y.x - y.y - y.z);
}

bool Finite(vec3 c) {
    return !any(isnan(c)) && !any(isinf(c));
}

vec3 Color(ivec2 p) {
    const vec3 c = texelFetch(color_tex, clamp(p, ivec2(0), textureSize(color_tex, 0) - 1), 0).rgb;
    return Finite(c) ? c : vec3(0.0);
}

float Depth(ivec2 p) {
    return texelFetch(depth_tex, clamp(p, ivec2(0), textureSize(depth_tex, 0) - 1), 0).r;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 s = imageSize(result_img);
    if (any(greaterThanEqual(p, s))) {
        return;
    }
    const uint diag = pad & 255u;
    const uint variant = pad >> 8;
    const vec2 current_pos = vec2(p) + jitter;
    const ivec2 color_source = clamp(ivec2(floor(current_pos + 0.5)), ivec2(0), s - 1);

    vec3 rgb_lo = vec3(1e30);
    vec3 rgb_hi = vec3(-1e30);
    vec3 lo = vec3(1e30);
    vec3 hi = vec3(-1e30);
    vec3 filtered = vec3(0.0);
    float weight_sum = 0.0;
    vec3 moment1 = vec3(0.0);
    vec3 moment2 = vec3(0.0);
    const ivec2 last = textureSize(color_tex, 0) - 1;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const ivec2 t = clamp(color_source + ivec2(dx, dy), ivec2(0), last);
            const vec3 c = Color(t);
            rgb_lo = min(rgb_lo, c);
            rgb_hi = max(rgb_hi, c);
            const vec2 d = vec2(t) - current_pos;
            const float w = exp(-2.29 * dot(d, d));
            filtered += Tonemap(c) * w;
            weight_sum += w;
            const vec3 y = ToYCoCg(Tonemap(c));
            moment1 += y;
            moment2 += y * y;
            lo = min(lo, y);
            hi = max(hi, y);
        }
    }

    vec3 current;
    if ((variant & VariantFiltered) != 0u) {
        current = Untonemap(filtered / weight_sum);
    } else {
        const vec2 base = floor(current_pos);
        const vec2 f = current_pos - base;
        const ivec2 b = ivec2(base);
        const vec3 top = mix(Color(b), Color(b + ivec2(1, 0)), f.x);
        const vec3 bottom = mix(Color(b + ivec2(0, 1)), Color(b + ivec2(1, 1)), f.x);
        current = mix(top, bottom, f.y);
    }
    rgb_lo = min(rgb_lo, current);
    rgb_hi = max(rgb_hi, current);
    lo = min(lo, ToYCoCg(Tonemap(current)));
    hi = max(hi, ToYCoCg(Tonemap(current)));

    // Nearest depth of the neighbourhood, moved to the jittered position along its slopes.
    float depth = Depth(color_source);
    ivec2 source = color_source;
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const ivec2 t = clamp(color_source + ivec2(dx, dy), ivec2(0), s - 1);
            const float d = Depth(t);
            if (d < depth) {
                depth = d;
                source = t;
            }
        }
    }
    if (depth < 1.0) {
        vec2 slope;
        const float limit = max(2e-7, 0.1 * abs(proj.z - depth));
        for (int axis = 0; axis < 2; ++axis) {
            const ivec2 step = axis == 0 ? ivec2(1, 0) : ivec2(0, 1);
            const float left = depth - Depth(source - step);
            const float right = Depth(source + step) - depth;
            float chosen = abs(left) <= abs(right) ? left : right;
            if (abs(chosen) > limit) {
                chosen = 0.0;
            }
            slope[axis] = chosen;
        }
        depth = clamp(depth + dot(current_pos - vec2(source), slope), 0.0, 0.99999988);
    }

    vec3 result = current;
    vec3 clipped = current;
    float history_weight = 0.0;
    vec2 motion = vec2(0.0);
    if (reset_history == 0u) {
        motion = texelFetch(motion_tex, source, 0).xy;
        const vec2 previous = vec2(p) + motion;
        const bool finite = !any(isnan(motion)) && !any(isinf(motion));
        if (finite && all(greaterThanEqual(previous, vec2(0.0))) &&
            all(lessThanEqual(previous, vec2(s - 1)))) {
            float expected = 1.0;
            if (depth < 1.0) {
                const vec2 uv = (current_pos + 0.5 - jitter) / vec2(s);
                const vec2 ndc = vec2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
                const float z = proj.w / min(depth - proj.z, -1e-8);
                const vec4 view = vec4(ndc * z / proj.xy, z, 1.0);
                const float previous_depth = dot(previous_z, view);
                expected = previous_depth <= 0.0 ? -1.0
                                                 : prev_proj.z + prev_proj.w / previous_depth;
            }
            const vec2 base = vec2(p) + floor(motion);
            const vec2 fraction = motion - floor(motion);
            const float threshold = max(2e-7, 0.02 * abs(prev_proj.z - expected));
            vec3 history = vec3(0.0);
            float coverage = 0.0;
            for (int j = 0; j < 2; ++j) {
                for (int i = 0; i < 2; ++i) {
                    const ivec2 t = clamp(ivec2(base) + ivec2(i, j), ivec2(0), s - 1);
                    const float w = (i == 0 ? 1.0 - fraction.x : fraction.x) *
                                    (j == 0 ? 1.0 - fraction.y : fraction.y);
                    const vec4 tap = texelFetch(history_tex, t, 0);
                    bool same = (depth >= 1.0 && tap.a >= 1.0) ||
                                (tap.a < 1.0 && abs(tap.a - expected) <= threshold);
                    if (!same && (variant & VariantStrictDepth) == 0u && length(motion) < 1.0 &&
                        tap.a < expected && expected < 1.0) {
                        same = true;
                    }
                    if (same && Finite(tap.rgb)) {
                        history += tap.rgb * w;
                        coverage += w;
                    }
                }
            }
            if (expected >= 0.0 && coverage > 0.01) {
                vec3 sample_color = history / coverage;
                const float moving = clamp(length(motion) / 8.0, 0.0, 1.0);
                if ((variant & VariantClip) != 0u) {
                    vec3 box_lo = lo;
                    vec3 box_hi = hi;
                    if ((variant & VariantVarianceBox) != 0u) {
                        const vec3 mean = moment1 / 9.0;
                        const vec3 sigma = sqrt(max(moment2 / 9.0 - mean * mean, vec3(0.0)));
                        const float gamma = mix(1.25, 0.9, moving);
                        box_lo = max(lo, mean - sigma * gamma);
                        box_hi = min(hi, mean + sigma * gamma);
                    }
                    vec3 y = ToYCoCg(Tonemap(sample_color));
                    const vec3 centre = (box_lo + box_hi) * 0.5;
                    const vec3 extent = max((box_hi - box_lo) * 0.5, vec3(1e-5));
                    const vec3 offset = y - centre;
                    const vec3 units = abs(offset / extent);
                    const float largest = max(units.x, max(units.y, units.z));
                    if (largest > 1.0) {
                        y = centre + offset / largest;
                    }
                    sample_color = Untonemap(FromYCoCg(y));
                } else {
                    sample_color = clamp(sample_color, rgb_lo, rgb_hi);
                }
                clipped = sample_color;
                history_weight = mix(0.98, 0.85, moving) * coverage;
                if ((variant & VariantTonemappedBlend) != 0u) {
                    result = Untonemap(
                        mix(Tonemap(current), Tonemap(sample_color), history_weight));
                } else {
                    result = mix(current, sample_color, history_weight);
                }
            }
        }
    }

    const vec3 shown = diag == 2u ? current : (diag == 3u ? clipped : result);
    imageStore(result_img, p, vec4(shown, diag != 0u ? history_weight : 1.0));
    imageStore(next_history, p, vec4(result, depth));
    if (diag != 0u) {
        if (diag == 2u) {
            imageStore(diagnostic_img, p,
                       vec4(texelFetch(history_tex, p, 0).rgb, length(motion)));
        } else {
            imageStore(diagnostic_img, p, vec4(clipped, history_weight));
        }
    }
}
