#version 450
#extension GL_GOOGLE_include_directive : require

// Sharpening into a 16-bit float image.
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result_img;

#include "taa_sharpen.glsl"
