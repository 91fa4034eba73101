#version 450

// The four control points blended bilinearly, y moved by bulge * u (1 - u) v, the colour
// scaled by the shade. Every operation rounds on its own, as the title's domain shader does.
// With POINTS defined the domain points are drawn as points.
#ifdef POINTS
layout(quads, equal_spacing, cw, point_mode) in;
#else
layout(quads, equal_spacing, cw) in;
#endif

layout(location = 0) in vec4 in_position[];
layout(location = 1) in vec4 in_colour[];
layout(location = 2) patch in vec2 bulge_shade;
layout(location = 0) out vec4 out_colour;

vec3 lerp(vec3 a, vec3 b, float t) {
    precise vec3 result = a + (b - a) * t;
    return result;
}

void main() {
    const float u = gl_TessCoord.x;
    const float v = gl_TessCoord.y;
    const vec3 position = lerp(lerp(in_position[0].xyz, in_position[1].xyz, u),
                               lerp(in_position[3].xyz, in_position[2].xyz, u), v);
    const vec3 colour = lerp(lerp(in_colour[0].rgb, in_colour[1].rgb, u),
                             lerp(in_colour[3].rgb, in_colour[2].rgb, u), v);
    precise float bump = (1.0 - u) * u * v * bulge_shade.x;
    precise float y = position.y + bump;
    precise vec3 shaded = colour * bulge_shade.y;
    gl_Position = vec4(position.x, y, position.z, 1.0);
    out_colour = vec4(shaded, 1.0);
}
