#version 450

// Each control point as it came; the patch's factors, bulge and shade from its table entry.
layout(vertices = 4) out;

layout(location = 0) in vec4 in_position[];
layout(location = 1) in vec4 in_colour[];
layout(location = 0) out vec4 out_position[];
layout(location = 1) out vec4 out_colour[];
layout(location = 2) patch out vec2 bulge_shade;

struct Patch {
    vec4 outer; // edges u = 0, v = 0, u = 1, v = 1
    vec2 inner;
    float bulge;
    float shade;
};
layout(std430, set = 0, binding = 0) readonly buffer Table {
    Patch patches[];
};

void main() {
    out_position[gl_InvocationID] = in_position[gl_InvocationID];
    out_colour[gl_InvocationID] = in_colour[gl_InvocationID];
    const Patch p = patches[gl_PrimitiveID];
    for (int i = 0; i < 4; ++i) {
        gl_TessLevelOuter[i] = p.outer[i];
    }
    gl_TessLevelInner[0] = p.inner.x;
    gl_TessLevelInner[1] = p.inner.y;
    bulge_shade = vec2(p.bulge, p.shade);
}
