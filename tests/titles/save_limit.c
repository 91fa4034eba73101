#include "save_data.h"
#include "title.h"

// Save-data calls of a game whose save parameters cannot be written: the runtime runs under a
// file-size limit smaller than a parameter file. Setting a parameter of a save made before,
// creating a save and setting up save data memory with parameters each answer the host-failure
// code, and the failed creation leaves no save behind. Exits 62 when every call was answered so,
// else with the number of the first check that failed.

int sceSaveDataInitialize(const void* parameters);
int sceSaveDataMount(const void* request, void* result);
int sceSaveDataSetParam(const void* mount_point, unsigned type, const void* buffer,
                        unsigned long size);
int sceSaveDataSetupSaveDataMemory(int user, unsigned long size, const void* param);

#define SAVE_HOST_FAILURE 0x809F000Bu
#define SAVE_NOT_FOUND 0x809F0008u

static unsigned mount(const char* directory, unsigned mode, unsigned char* result) {
    struct SaveMount request;
    memset(&request, 0, sizeof(request));
    request.user_id = 1;
    request.directory = directory;
    request.mode = mode;
    return (unsigned)sceSaveDataMount(&request, result);
}

static unsigned char param[1328];

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    expect(sceSaveDataInitialize(0) == 0);
    unsigned char mounted[64];
    expect(mount("SLOT0", 0x2, mounted) == 0);
    expect((unsigned)sceSaveDataSetParam(mounted, 1, "chapter 3", 9) == SAVE_HOST_FAILURE);
    unsigned char created[64];
    expect(mount("SLOT1", 0x24, created) == SAVE_HOST_FAILURE);
    expect(mount("SLOT1", 0x2, created) == SAVE_NOT_FOUND);
    memcpy(param, "memory", 7);
    expect((unsigned)sceSaveDataSetupSaveDataMemory(1, 64, param) == SAVE_HOST_FAILURE);
    exit(62);
}
