#version 450

layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) writeonly buffer Animation {
    vec4 animation[];
};
layout(push_constant) uniform Push {
    uint frame;
};

void main() {
    const uint k = gl_LocalInvocationID.x;
    const uint t = k * 7u + frame * 3u;
    animation[k].xy = vec2(float(int(t & 15u) - 8), float(int((t >> 2) & 7u) - 4) / 16.0);
}
