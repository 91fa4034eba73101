#version 450

// Dear ImGui's vertices: position in pixels, texture coordinates and a packed colour.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 tex_coord;
layout(location = 2) in vec4 color;

layout(push_constant) uniform Transform {
    vec2 scale;
    vec2 translate;
} transform;

layout(location = 0) out vec4 out_color;
layout(location = 1) out vec2 out_uv;

void main() {
    out_color = color;
    out_uv = tex_coord;
    gl_Position = vec4(position * transform.scale + transform.translate, 0.0, 1.0);
}
