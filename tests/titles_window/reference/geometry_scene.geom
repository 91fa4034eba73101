#version 450

// Each triangle twice: as it came, then moved by 1/8 and 1/16 in clip space with its depth
// mirrored and red and blue exchanged.
layout(triangles) in;
layout(triangle_strip, max_vertices = 6) out;

layout(location = 0) in vec4 in_colour[];
layout(location = 0) out vec4 out_colour;

void main() {
    for (int i = 0; i < 3; ++i) {
        gl_Position = gl_in[i].gl_Position;
        out_colour = in_colour[i];
        EmitVertex();
    }
    EndPrimitive();
    for (int i = 0; i < 3; ++i) {
        const vec4 p = gl_in[i].gl_Position;
        gl_Position = vec4(p.x + 0.125, p.y + 0.0625, 1.0 - p.z, p.w);
        out_colour = in_colour[i].bgra;
        EmitVertex();
    }
    EndPrimitive();
}
