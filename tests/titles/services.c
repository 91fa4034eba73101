/*
 * Makes one straight run of service calls, each answer tested by expect before the next call. The
 * variable value is reused as the output of several calls, so each test reads it in the same
 * expression as the call that fills it. The trophy part depends on order: a context and a handle
 * are created, then registered together, and unlocking comes last.
 */
#include "title.h"

// Asks the user, system, network and NP services, unlocks every listed trophy but the
// platinum (0) through the resolver chain, and exits 77 when every answer was as expected, else
// with the number of the first check that failed.

int sceUserServiceInitialize(const void* parameters);
int sceUserServiceGetInitialUser(int* user);
int sceUserServiceGetUserName(int user, char* name, unsigned long size);
int sceSystemServiceParamGetInt(int id, int* value);
int sceNetPoolCreate(const char* name, int size, int flags);
int sceNetSocket(const char* name, int family, int type, int protocol);
int* sceNetErrnoLoc(void);
int sceNpCreateRequest(void);
int sceNpGetState(int user, int* state);
int sceNpTrophyCreateContext(int* context, int user, unsigned service, unsigned long options);
int sceNpTrophyCreateHandle(int* handle);
int sceNpTrophyRegisterContext(int context, int handle, unsigned long options);
int sceNpTrophyUnlockTrophy(int context, int handle, int id, int* platinum);

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    int value = 0;
    char name[16];
    expect(sceUserServiceInitialize(0) == 0);
    expect(sceUserServiceGetInitialUser(&value) == 0 && value == 1);
    // Nine bytes are compared, the eight characters of "Player 2" and the terminating zero, so a
    // longer name starting the same way fails.
    expect(sceUserServiceGetUserName(2, name, sizeof(name)) == 0 && memcmp(name, "Player 2", 9) == 0);
    expect(sceSystemServiceParamGetInt(1, &value) == 0 && value == 1);
    // The first id may be any positive number, but the second pool must get the next one: 1 is
    // followed by 2.
    const int first = sceNetPoolCreate("pool", 4096, 0);
    expect(first >= 1 && sceNetPoolCreate("pool", 4096, 0) == first + 1);
    // The low byte of the code, 0x33, is 51, the number the errno location must hold; && makes
    // sure it is read after the call.
    expect((unsigned)sceNetSocket("s", 2, 1, 0) == 0x80410133u && *sceNetErrnoLoc() == 51);
    expect(sceNpCreateRequest() == 256);
    expect(sceNpGetState(1, &value) == 0 && value == 1);

    int context = 0;
    int handle = 0;
    expect(sceNpTrophyCreateContext(&context, 1, 0, 0) == 0);
    expect(sceNpTrophyCreateHandle(&handle) == 0);
    expect(sceNpTrophyRegisterContext(context, handle, 0) == 0);
    // Starts at -1 so that the 0 tested after the loop must have been written by an unlock call.
    int platinum = -1;
    for (int id = 1; id <= 4; ++id) {
        expect(sceNpTrophyUnlockTrophy(context, handle, id, &platinum) == 0);
    }
    expect(platinum == 0);
    // The loop has already unlocked trophy 2, so a second unlock must be refused.
    expect((unsigned)sceNpTrophyUnlockTrophy(context, handle, 2, &platinum) == 0x80551609u);
    exit(77);
}
