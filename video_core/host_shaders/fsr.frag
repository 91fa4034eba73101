#version 450
#extension GL_EXT_shader_explicit_arithmetic_types_float16 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_GOOGLE_include_directive : require

// FSR 1 as a fragment pass over the whole output, one pixel per fragment: drivers that run
// compute work on one thread spread fragments over all of theirs.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 OutputColor;

#include "fsr.glsl"

void main() {
    f16vec3 color = Filter(uvec2(gl_FragCoord.xy));
    if (Sample.x == 1u) {
        color *= color;
    }
    OutputColor = vec4(color, 1.0);
}
