#version 460
#extension GL_GOOGLE_include_directive : require

#define BITS 16
#define MACRO 1
#include "tiling.glsl"
