#version 450
#extension GL_GOOGLE_include_directive : require

// Sharpening into an 8-bit unsigned normalised image.
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D result_img;

#include "taa_sharpen.glsl"
