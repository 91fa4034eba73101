#version 450

layout(location = 0) in vec4 vertex; // clip space
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 out_colour;

void main() {
    gl_Position = vertex;
    out_colour = colour;
}
