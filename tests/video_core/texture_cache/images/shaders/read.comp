#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Copies every texel of a sampled image into the buffer, row after row.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D src;
layout(set = 0, binding = 1) buffer Out {
    vec4 texels[];
};

void main() {
    ivec2 c = ivec2(gl_GlobalInvocationID.xy);
    texels[c.y * int(gl_NumWorkGroups.x) + c.x] = texelFetch(src, c, 0);
}
