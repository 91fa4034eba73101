#version 450
#extension GL_EXT_samplerless_texture_functions : require

// Copies every sample of a multisampled image into the buffer: texel after texel, its samples
// in order.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2DMS src;
layout(set = 0, binding = 1) buffer Out {
    vec4 texels[];
};

void main() {
    ivec2 c = ivec2(gl_GlobalInvocationID.xy);
    int samples = textureSamples(src);
    int base = (c.y * int(gl_NumWorkGroups.x) + c.x) * samples;
    for (int s = 0; s < samples; ++s) {
        texels[base + s] = texelFetch(src, c, s);
    }
}
