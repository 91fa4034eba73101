#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Stand-in sharpening pass: output = (input red, 14, S, input blue).
layout(local_size_x = 16, local_size_y = 16) in;
layout(set = 0, binding = 6) uniform texture2D exposure;
layout(set = 0, binding = 18) uniform texture2D sharpen_input;
layout(set = 0, binding = 32, rgba16f) uniform writeonly image2D result;
layout(set = 0, binding = 43) uniform Rcas { vec4 a; vec4 b; } rcas;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    vec4 value = texelFetch(sharpen_input, p, 0);
    imageStore(result, p, vec4(value.r, 14.0, rcas.a.x, value.b + 0.0 * texelFetch(exposure, ivec2(0), 0).r));
}
