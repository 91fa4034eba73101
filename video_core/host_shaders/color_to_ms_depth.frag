#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Component i of each colour texel is the depth of sample i.
layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform texture2D color;

void main() {
    ivec2 coord = ivec2(uv * vec2(textureSize(color, 0)));
    vec4 texel = texelFetch(color, coord, 0);
    // A texel has four components; later samples take sample 0's.
    gl_FragDepth = texel[gl_SampleID < 4 ? gl_SampleID : 0];
}
