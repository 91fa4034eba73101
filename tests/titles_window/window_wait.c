// A title that never ends by itself: the game window stays open until it is closed.

struct EntryParams;

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    for (;;) {
        __asm__ volatile("pause");
    }
}
