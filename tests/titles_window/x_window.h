#pragma once

/* Small Xlib helpers of the window-test programs. */

#include <X11/Xlib.h>
#include <X11/Xutil.h>

/* Waits up to 30 seconds for a window with the given title below the root window; 0 when none
 * appeared. */
Window wait_for_window(Display* display, const char* title);

/* The bit positions of red, green and blue in the visual's pixels; 0 unless each channel is
 * 8 bits wide. */
int channel_shifts(const Visual* visual, int shifts[3]);
