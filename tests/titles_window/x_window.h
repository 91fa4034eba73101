#pragma once

/* Small Xlib helpers of the window-test programs. */

#include <X11/Xlib.h>
#include <X11/Xutil.h>

/* Opens $DISPLAY; NULL, said after `program`, when it cannot. */
Display* open_display(const char* program);

/* Waits up to 30 seconds for a window with the given title below the root window; 0, said after
 * `program`, when none appeared. */
Window wait_for_window(const char* program, Display* display, const char* title);

/* An X error handler that passes over every error, for a window that may go away at any moment. */
int ignore_x_errors(Display* display, XErrorEvent* error);

/* The bit positions of red, green and blue in the visual's pixels; 0 unless each channel is
 * 8 bits wide. */
int channel_shifts(const Visual* visual, int shifts[3]);
