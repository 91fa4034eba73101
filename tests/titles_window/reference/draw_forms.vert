#version 450

layout(location = 0) in vec4 position; // clip space
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 out_colour;

// Each instance moves the bar 32 pixels right; gl_InstanceIndex counts from the first instance.
void main() {
    gl_Position = vec4(position.x + float(gl_InstanceIndex) * (32.0 / 1024.0), position.yzw);
    out_colour = colour;
}
