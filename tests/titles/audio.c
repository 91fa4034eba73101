#include "title.h"

// Plays a tone it computes through one 16-bit stereo port, waits for the device to play it,
// and exits 0 when every call answered as expected. tone_check.py compares the capture.

int sceAudioOutInit(void);
int sceAudioOutOpen(int user, int type, int index, unsigned frames, unsigned rate, unsigned param);
int sceAudioOutOutput(int handle, const void* buffer);
int sceAudioOutClose(int handle);
int sceKernelUsleep(unsigned microseconds);

#define FRAMES 1024
#define BUFFERS 6

// Must match tone_check.py.
static short tone(unsigned i) {
    const int p = (int)(i % 400);
    const int v = p < 200 ? p * 200 - 20000 : 20000 - (p - 200) * 200;
    return (short)(v | 1);
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    static short buffer[FRAMES * 2];
    if (sceAudioOutInit() != 0) {
        exit(1);
    }
    const int handle = sceAudioOutOpen(0, 0, 0, FRAMES, 48000, 1);
    if (handle != 0x20000000) {
        exit(2);
    }
    for (unsigned b = 0; b < BUFFERS; ++b) {
        for (unsigned i = 0; i < FRAMES * 2; ++i) {
            buffer[i] = tone(b * FRAMES * 2 + i);
        }
        if (sceAudioOutOutput(handle, buffer) != FRAMES * 2) {
            exit(3);
        }
    }
    sceKernelUsleep(1500000);
    exit(sceAudioOutClose(handle) == 0 ? 0 : 4);
}
