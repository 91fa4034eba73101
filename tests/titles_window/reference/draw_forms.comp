#version 450

// A group copies one bar's six vertices of eight words.
layout(local_size_x = 48) in;
layout(std430, binding = 0) readonly buffer Source {
    uint source[];
};
layout(std430, binding = 1) writeonly buffer Destination {
    uint destination[];
};

void main() {
    destination[gl_GlobalInvocationID.x] = source[gl_GlobalInvocationID.x];
}
