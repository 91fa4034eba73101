#version 450

layout(location = 0) in vec4 vertex; // x, y in pixels, depth, 1
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 out_position;
layout(location = 1) out vec4 out_colour;

layout(push_constant) uniform Push {
    vec2 offset; // of the frame, in pixels
};

void main() {
    out_position = vec4((vertex.xy + offset) * (1.0 / 1024.0) - 1.0, vertex.z, vertex.w);
    out_colour = colour;
}
