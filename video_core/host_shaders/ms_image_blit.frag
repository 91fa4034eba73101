#version 450
#extension GL_EXT_samplerless_texture_functions : require

// A single-sampled source, written to every covered sample.
layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform texture2D in_tex;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = texelFetch(in_tex, ivec2(gl_FragCoord.xy), 0);
}
