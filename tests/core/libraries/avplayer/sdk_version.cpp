// The SDK version the library's kernel helpers answer, which the shared library's start-up
// defines; the ThreadSanitizer binary builds the helpers without it.

#include "common/types.h"

s32 g_sdk_version = 0;
