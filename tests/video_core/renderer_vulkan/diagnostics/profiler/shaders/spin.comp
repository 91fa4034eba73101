#version 450

// Busy work whose length grows with rounds; every invocation writes its result.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Out {
    uint values[];
};
layout(push_constant) uniform Spin {
    uint rounds;
};

void main() {
    uint v = gl_GlobalInvocationID.x;
    for (uint i = 0; i < rounds; ++i) {
        v = v * 1664525u + 1013904223u;
    }
    values[gl_GlobalInvocationID.x] = v;
}
