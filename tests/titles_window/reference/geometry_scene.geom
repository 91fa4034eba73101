#version 450

// Each triangle twice: as it came, then moved by 1/8 and 1/16 in clip space with its depth
// mirrored and red and blue exchanged. With INSTANCED defined, by two invocations, the first
// emitting the triangle as it came, the second its moved copy.
#ifdef INSTANCED
layout(triangles, invocations = 2) in;
#else
layout(triangles) in;
#endif
layout(triangle_strip, max_vertices = 6) out;

layout(location = 0) in vec4 in_colour[];
layout(location = 0) out vec4 out_colour;

void main() {
#ifdef INSTANCED
    const bool as_it_came = gl_InvocationID == 0;
    const bool moved = gl_InvocationID == 1;
#else
    const bool as_it_came = true;
    const bool moved = true;
#endif
    if (as_it_came) {
        for (int i = 0; i < 3; ++i) {
            gl_Position = gl_in[i].gl_Position;
            out_colour = in_colour[i];
            EmitVertex();
        }
        EndPrimitive();
    }
    if (moved) {
        for (int i = 0; i < 3; ++i) {
            const vec4 p = gl_in[i].gl_Position;
            gl_Position = vec4(p.x + 0.125, p.y + 0.0625, 1.0 - p.z, p.w);
            out_colour = in_colour[i].bgra;
            EmitVertex();
        }
        EndPrimitive();
    }
}
