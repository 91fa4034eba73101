#version 450

layout(location = 0) in vec4 vertex; // x, y in pixels, u, v
layout(location = 0) out vec2 uv;

struct Constants {
    float x;
    float y;
    float depth;
    uint slot;
};
layout(std430, set = 0, binding = 0) readonly buffer Draws {
    Constants draws[];
};
layout(std430, set = 0, binding = 1) readonly buffer Animation {
    vec4 animation[];
};
layout(push_constant) uniform Push {
    uint draw;
};

void main() {
    const Constants c = draws[draw];
    const vec2 position = vertex.xy + vec2(c.x, c.y) + animation[c.slot].xy;
    gl_Position = vec4(position * (1.0 / 1024.0) - 1.0, c.depth, 1.0);
    uv = vertex.zw;
}
