#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

// FSR 1 as a fragment pass over the whole output, one pixel per fragment, for software
// rasterizers: they run compute work on one thread but spread fragments over all of theirs,
// and emulate half floats. The same filters in single precision.

layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 OutputColor;

#define FSR_FLOAT32
#include "fsr.glsl"

void main() {
    half3 color = Filter(uvec2(gl_FragCoord.xy));
    if (Sample.x == 1u) {
        color *= color;
    }
    OutputColor = vec4(color, 1.0);
}
