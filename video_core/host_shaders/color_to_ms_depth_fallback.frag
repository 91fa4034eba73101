#version 450
#extension GL_EXT_samplerless_texture_functions : require

// As color_to_ms_depth.frag, but a sample whose component is zero takes sample 0's depth.
layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform texture2D color;

void main() {
    ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    vec4 texel = texelFetch(color, coord, 0);
    float depth = texel[gl_SampleID < 4 ? gl_SampleID : 0];
    if (gl_SampleID != 0 && depth == 0.0) {
        depth = texel.r;
    }
    gl_FragDepth = depth;
}
