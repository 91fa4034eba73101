#include "title.h"

// Reads user 1's pad once, with its buttons and sticks coming from the pad file, and the mouse
// library's empty record; exits with left-stick x minus right-stick y when every answer was as
// expected, else with the number of the first check that failed.

struct PadData {
    unsigned buttons;
    unsigned char left_x, left_y, right_x, right_y, l2, r2;
    unsigned char reserved0[42];
    unsigned char touch_count;
    unsigned char reserved1[23];
    unsigned char connected;
    unsigned char reserved2[3];
    unsigned long timestamp;
    unsigned char reserved3[16];
    unsigned char connected_count;
    unsigned char reserved4[15];
};

int scePadInit(void);
int scePadOpen(int user, int type, int index, const void* parameters);
int scePadReadState(int handle, struct PadData* data);
int scePadSetLightBar(int handle, const void* colour);
int scePadClose(int handle);
int sceMouseInit(void);
int sceMouseOpen(int user, int type, int index, const void* parameters);
int sceMouseRead(int handle, void* records, int count);

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    struct PadData data;
    memset(&data, 0xAA, sizeof(data));
    expect(sizeof(struct PadData) == 120);
    expect((unsigned)scePadOpen(1, 0, 0, 0) == 0x80920005u);
    expect(scePadInit() == 0);
    expect((unsigned)scePadOpen(3, 0, 0, 0) == 0x80920001u);
    const int handle = scePadOpen(1, 0, 0, 0);
    expect(handle == 1);
    expect(scePadReadState(handle, &data) == 0);
    expect(data.buttons == 0x2200 && data.r2 == 255 && data.l2 == 0);
    expect(data.left_y == 128 && data.right_x == 128 && data.touch_count == 0);
    expect(data.connected == 1 && data.connected_count == 1 && data.timestamp != 0);
    expect(scePadSetLightBar(handle, &data) == 0);
    expect(scePadClose(handle) == 0);
    expect((unsigned)scePadReadState(handle, &data) == 0x80920003u);

    unsigned char record[40];
    memset(record, 0xAA, sizeof(record));
    expect(sceMouseInit() == 0);
    const int mouse = sceMouseOpen(1, 0, 0, 0);
    expect(mouse >= 1 && sceMouseRead(mouse, record, 1) == 1 && record[0] == 0 && record[39] == 0);
    expect((unsigned)sceMouseRead(mouse, 0, 1) == 0x80DF0001u);
    exit(data.left_x - data.right_y);
}
