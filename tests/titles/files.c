/*
 * Runs four checks in a fixed order against the file, save-data and AppContent calls, and turns
 * the result into the exit code. Each check returns 0 or a number of its own for the step that
 * failed, and the first failure keeps the later checks from running. What they read goes through
 * sum into one static checksum, so the exit code of a full pass depends on the bytes and on the
 * order of the checks.
 */
#include "save_data.h"
#include "title.h"

// Reads and lists the game folder, keeps a save file, asks AppContent for the parameter the
// content profile holds, and exits with a checksum of everything it read.

int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelRead(int fd, void* buffer, unsigned long size);
long sceKernelWrite(int fd, const void* data, unsigned long size);
long sceKernelLseek(int fd, long offset, int whence);
int sceKernelClose(int fd);
int sceKernelFstat(int fd, void* stat);
int sceKernelGetdents(int fd, char* buffer, int size);
int sceSaveDataInitialize(const void* parameters);
int sceSaveDataMount(const void* request, void* result);
int sceSaveDataUmount(const void* mount_point);
int sceSysmoduleLoadModule(unsigned id);
int sceAppContentInitialize(const void* init, void* boot);
int sceAppContentAppParamGetInt(unsigned index, int* value);

static unsigned checksum = 0;

static void sum(const void* data, long size) {
    const unsigned char* p = data;
    for (long i = 0; i < size; ++i) {
        // Multiplying before adding makes the order count: from 0, bytes 1, 2 give 33 and bytes 2,
        // 1 give 63. Unsigned arithmetic wraps on overflow.
        checksum = checksum * 31 + p[i];
    }
}

static int read_app0(void) {
    char buffer[64];
    const int fd = sceKernelOpen("/app0/data/hello.txt", 0, 0);
    // Descriptors 0 to 2 are the standard streams, so a fresh open must give 3 or more; error
    // codes are negative and fail here too.
    if (fd < 3) {
        return 2;
    }
    const long n = sceKernelRead(fd, buffer, sizeof(buffer));
    if (n != 16 || memcmp(buffer, "hello from app0\n", 16) != 0) {
        return 3;
    }
    sum(buffer, n);
    unsigned char st[120];
    long size;
    // The comma expression runs only after a successful fstat, since || stops at the first true
    // side; memcpy avoids an unaligned read of the size.
    if (sceKernelFstat(fd, st) != 0 || (memcpy(&size, st + 72, 8), size != 16)) {
        return 4;
    }
    if (sceKernelClose(fd) != 0 || sceKernelClose(fd) != (int)0x80020009) {
        return 5;
    }
    // The game folder is read-only; a relative path means the game folder.
    if (sceKernelOpen("data/new.bin", 0x201, 0) != (int)0x8002001E) {
        return 6;
    }
    if (sceKernelOpen("/app0/../etc/passwd", 0, 0) != (int)0x8002000D) {
        return 7;
    }
    return 0;
}

static int list_app0(void) {
    const int fd = sceKernelOpen("/app0/data", 0x20000, 0);
    if (fd < 3) {
        return 10;
    }
    char buffer[512];
    int entries = 0;
    int found = 0;
    for (;;) {
        const int n = sceKernelGetdents(fd, buffer, sizeof(buffer));
        if (n < 0) {
            return 11;
        }
        if (n == 0) {
            break;
        }
        for (int at = 0; at < n;) {
            // The record length is little-endian: bytes 0x18, 0x00 give 24. The casts keep a byte
            // of 0x80 or more from turning negative.
            const unsigned short length = (unsigned char)buffer[at + 4] | (unsigned char)buffer[at + 5] << 8;
            const char* name = &buffer[at + 8];
            if (strlen(name) == 8 && memcmp(name, "more.bin", 8) == 0 && buffer[at + 6] == 8) {
                ++found;
            }
            ++entries;
            at += length;
        }
    }
    sceKernelClose(fd);
    // ".", "..", hello.txt and more.bin.
    if (entries != 4 || found != 1) {
        return 12;
    }
    // Summing the count alone keeps the listing order out of the checksum.
    sum(&entries, sizeof(entries));
    return 0;
}

static int keep_save(void) {
    if (sceSaveDataInitialize(NULL) != 0) {
        return 20;
    }
    struct SaveMount request;
    memset(&request, 0, sizeof(request));
    request.user_id = 1;
    request.directory = "SLOT0";
    request.mode = 0x22;
    unsigned char result[64];
    if (sceSaveDataMount(&request, result) != 0 || memcmp(result, "/savedata0", 11) != 0) {
        return 21;
    }
    const int fd = sceKernelOpen("/savedata0/progress.dat", 0x602, 0);
    if (fd < 3) {
        return 22;
    }
    static const char progress[] = "checkpoint 7";
    // The count is 13, with the NUL. Without the seek back to 0 the read below would start after
    // the written bytes.
    if (sceKernelWrite(fd, progress, sizeof(progress)) != (long)sizeof(progress) ||
        sceKernelLseek(fd, 0, 0) != 0) {
        return 23;
    }
    char back[32];
    // Asking for 32 bytes and getting 13 shows that nothing longer is left in the file.
    if (sceKernelRead(fd, back, sizeof(back)) != (long)sizeof(progress) ||
        memcmp(back, progress, sizeof(progress)) != 0) {
        return 24;
    }
    sum(back, sizeof(progress));
    sceKernelClose(fd);
    // The open must come after the unmount: it proves that the path is gone.
    if (sceSaveDataUmount(result) != 0 || sceKernelOpen("/savedata0/progress.dat", 0, 0) >= 0) {
        return 25;
    }
    return 0;
}

static int app_parameter(void) {
    unsigned char init[32];
    unsigned char boot[40];
    memset(init, 0, sizeof(init));
    int value = 0;
    if (sceSysmoduleLoadModule(0xB4) != 0 || sceAppContentInitialize(init, boot) != 0 ||
        sceAppContentAppParamGetInt(2, &value) != 0 || value != 1234) {
        return 30;
    }
    sum(&value, sizeof(value));
    return 0;
}

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    int verdict = read_app0();
    if (verdict == 0) {
        verdict = list_app0();
    }
    if (verdict == 0) {
        verdict = keep_save();
    }
    if (verdict == 0) {
        verdict = app_parameter();
    }
    // Failures are below 64; the checksum is folded into 64..191.
    exit(verdict != 0 ? verdict : 64 + (int)(checksum % 128));
}
