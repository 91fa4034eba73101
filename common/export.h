#pragma once

// Marks a symbol the shared library exports; everything else stays hidden.
#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))
