#pragma once

#include "common/types.h"

extern "C" {
// Address of the calling thread's guest errno.
int* runtime_errno();
}
