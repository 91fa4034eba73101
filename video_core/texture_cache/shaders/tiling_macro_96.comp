#version 460
#extension GL_GOOGLE_include_directive : require

#define BITS 96
#define MACRO 1
#include "tiling.glsl"
