#version 450

// Samples the image at the pushed coordinate and level of detail into the buffer.
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1) uniform sampler image_sampler;
layout(set = 0, binding = 2) buffer Out {
    vec4 color;
};
layout(push_constant) uniform Push {
    vec2 coord;
    float lod;
};

void main() {
    color = textureLod(sampler2D(image, image_sampler), coord, lod);
}
