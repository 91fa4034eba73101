#version 460
#extension GL_GOOGLE_include_directive : require

#define BITS 128
#define MACRO 0
#include "tiling.glsl"
