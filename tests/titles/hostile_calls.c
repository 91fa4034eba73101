/*
 * One straight run of checks shares its state from top to bottom. The file and folder opened first
 * serve every bad-buffer call, and a last good read on the same descriptor shows what those calls
 * left behind. The save mounted next is the one the pattern searches must find or miss, and its
 * mount result is where the oversized icon is sent. Trophy registration comes last because the
 * program must exit straight after it.
 */
#include "save_data.h"
#include "title.h"

// Calls of a hostile or broken game: file calls handed a buffer at 0x1000, save-data calls with
// patterns, sizes and icons past their bounds, and an exit while the trophy list is still being
// built. Exits 61 when every call was answered as the console answers it, else with the number
// of the first check that failed.

int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelRead(int fd, void* buffer, unsigned long size);
long sceKernelPread(int fd, void* buffer, unsigned long size, long offset);
int sceKernelStat(const char* path, void* stat);
int sceKernelFstat(int fd, void* stat);
int sceKernelGetdents(int fd, char* buffer, int size);
int sceKernelGetdirentries(int fd, char* buffer, int size, long* base);
int sceSaveDataInitialize(const void* parameters);
int sceSaveDataMount(const void* request, void* result);
int sceSaveDataSaveIcon(const void* mount_point, const void* icon);
int sceSaveDataDirNameSearch(const void* condition, void* result);
int sceSaveDataSetupSaveDataMemory(int user, unsigned long size, const void* param);
int sceNpTrophyCreateContext(int* context, int user, unsigned service, unsigned long options);
int sceNpTrophyCreateHandle(int* handle);
int sceNpTrophyRegisterContext(int context, int handle, unsigned long options);

struct SearchResult {
    unsigned hits;
    unsigned pad;
    // Each name slot holds 31 characters and a terminator, the length of the directory name
    // mounted below.
    char (*names)[32];
    unsigned names_size;
    unsigned set;
    void* params;
    void* infos;
    unsigned char reserved[12];
};

struct SaveIcon {
    const void* buffer;
    unsigned long buffer_size;
    unsigned long data_size;
    unsigned char reserved[32];
};

// Results are cast to unsigned before comparing, which also cuts the long returned by the read
// calls to its low 32 bits.
#define FAULT 0x8002000Eu
#define SAVE_ARGUMENT 0x809F0000u

static char huge_pattern[1000001];

// Both structures are zeroed, so no name array is offered and only the count comes back. The count
// is copied out even when the call fails.
static unsigned search(const char* pattern, unsigned* hits) {
    struct SearchCondition condition;
    struct SearchResult result;
    memset(&condition, 0, sizeof(condition));
    memset(&result, 0, sizeof(result));
    condition.user_id = 1;
    condition.pattern = pattern;
    const unsigned status = (unsigned)sceSaveDataDirNameSearch(&condition, &result);
    *hits = result.hits;
    return status;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    char* const low = (char*)0x1000;
    const int file = sceKernelOpen("/app0/data/hello.txt", 0, 0);
    const int folder = sceKernelOpen("/app0/data", 0, 0);
    expect(file >= 3 && folder >= 3);
    expect((unsigned)sceKernelRead(file, low, 16) == FAULT);
    expect((unsigned)sceKernelPread(file, low, 16, 0) == FAULT);
    expect((unsigned)sceKernelStat("/app0/data/hello.txt", low) == FAULT);
    expect((unsigned)sceKernelFstat(file, low) == FAULT);
    expect((unsigned)sceKernelGetdents(folder, low, 512) == FAULT);
    expect((unsigned)sceKernelGetdirentries(folder, low, 512, 0) == FAULT);
    char good[16];
    // Getting "hello" from the start of the file shows that the refused 16-byte read did not move
    // the file position.
    expect(sceKernelRead(file, good, 5) == 5 && memcmp(good, "hello", 5) == 0);

    expect(sceSaveDataInitialize(0) == 0);
    struct SaveMount mount;
    memset(&mount, 0, sizeof(mount));
    mount.user_id = 1;
    mount.directory = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"; // 31 characters
    mount.mode = 0x20;
    unsigned char mounted[64];
    expect(sceSaveDataMount(&mount, mounted) == 0);
    unsigned hits = 9;
    // A matcher that retries every split of 31 letters over twelve wildcards has about 15 billion
    // to try before it can answer no.
    expect(search("%%%%%%%%%%%%b", &hits) == 0 && hits == 0);
    expect(search("%%%%%%%%%%%%a", &hits) == 0 && hits == 1);
    // The last byte stays zero, which leaves a terminated pattern of 1,000,000 characters.
    memset(huge_pattern, '%', sizeof(huge_pattern) - 1);
    expect(search(huge_pattern, &hits) == SAVE_ARGUMENT);
    expect((unsigned)sceSaveDataSetupSaveDataMemory(1, 1ul << 40, 0) == SAVE_ARGUMENT);
    struct SaveIcon icon;
    memset(&icon, 0, sizeof(icon));
    icon.buffer = good;
    icon.buffer_size = sizeof(good);
    // The icon claims 65536 bytes of data in a 16-byte buffer, so the call must compare the two
    // sizes before it reads.
    icon.data_size = 65536;
    expect((unsigned)sceSaveDataSaveIcon(mounted, &icon) == SAVE_ARGUMENT);

    // The trophy list's icons are still being decoded when the game exits.
    int context = 0;
    int handle = 0;
    expect(sceNpTrophyCreateContext(&context, 1, 0, 0) == 0);
    expect(sceNpTrophyCreateHandle(&handle) == 0);
    expect(sceNpTrophyRegisterContext(context, handle, 0) == 0);
    exit(61);
}
