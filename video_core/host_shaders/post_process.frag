#version 450

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;

layout(set = 0, binding = 0) uniform sampler2D texSampler;

layout(push_constant) uniform settings {
    float gamma;
    uint hdr;
    uint srgb_input;
    vec4 picture; // x0, y0, x1, y1
} pp;

// The sRGB curve with an adjustable exponent; gamma 1.0 is the standard encoding.
vec3 Gamma(vec3 rgb) {
    vec3 result;
    for (int i = 0; i < 3; ++i) {
        const float c = rgb[i];
        result[i] = c < 0.0031308 ? c * 12.92 / pp.gamma
                                  : pow(c, 1.0 / (3.4 - pp.gamma)) * 1.055 - 0.055;
    }
    return result;
}

// The limit is the encoded value of the linear segment's end, 0.0031308 * 12.92 in single
// precision (a hair below the customary 0.04045).
const float DegammaLimit = 0.0404499359; // bits 0x3D25AED5

vec3 Degamma(vec3 rgb) {
    vec3 result;
    for (int i = 0; i < 3; ++i) {
        const float c = rgb[i];
        result[i] = c < DegammaLimit ? c / 12.92 : pow(max(c + 0.055, 0.0) / 1.055, 2.4);
    }
    return result;
}

void main() {
    if (any(lessThan(uv, pp.picture.xy)) || any(greaterThan(uv, pp.picture.zw))) {
        color = vec4(0.0, 0.0, 0.0, 1.0);
        return;
    }
    vec4 color_linear = texture(texSampler, uv);
    if (pp.hdr != 0) {
        color = color_linear;
        return;
    }
    if (pp.srgb_input != 0) {
        color_linear.rgb = Degamma(color_linear.rgb);
    }
    color = vec4(Gamma(color_linear.rgb), color_linear.a);
}
