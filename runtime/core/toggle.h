#pragma once

#include "common/types.h"

// The toggle file holds the disabled-optimisations mask as a decimal number; a missing file or
// one that does not start with a number means 0.
u64 toggle_read_mask(const char* path);
// Starts the watcher thread once when VELMORA_TOGGLE_FILE is set.
void toggle_start_watcher();
