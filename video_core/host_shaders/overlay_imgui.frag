#version 450

layout(set = 0, binding = 0) uniform sampler2D picture;

layout(location = 0) in vec4 color;
layout(location = 1) in vec2 uv;

layout(location = 0) out vec4 frag_color;

void main() {
    frag_color = color * texture(picture, uv);
}
