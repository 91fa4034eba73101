#version 450

// Writes base + x * per_x + y * per_y to every texel.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform writeonly image2D dst;
layout(push_constant) uniform Fill {
    vec4 base;
    vec4 per_x;
    vec4 per_y;
    vec4 per_sample;
};

void main() {
    ivec2 c = ivec2(gl_GlobalInvocationID.xy);
    imageStore(dst, c, base + float(c.x) * per_x + float(c.y) * per_y);
}
