/*
 * Runs system calls with bad pointers and checks what each one answers. _start first builds the
 * memory pages, handles, mounts and files that the calls need and leaves them in file-scope
 * variables, so nothing below works before that set-up. The r_ functions each wrap one call with
 * one deliberate defect, and the rows table pairs them with the exact code expected. The generated
 * rows come from unreachable_rows.h and are driven by run_pointer_rows, which sets the shared
 * target pointer before each call and judges the answer by the kind of target rather than by an
 * exact code.
 */
#include "save_data.h"
#include "title.h"

// A broken game's calls: every pointer or string argument of the system calls below handed as
// 0x1000 (memory the game cannot reach), as a page the game may only read where the call
// writes, or as a text that ends at the edge of its page without a NUL. Each row is answered
// with a code, never a host fault; exits 0 when every row got its answer, else with the number
// of the first row that did not (150: a generated row, named in the output; 200 and more: its
// set-up failed). Then every exported entry point that takes a pointer is called with each of
// its pointers unreachable, read-only where the call may write, and one byte before an
// unmapped page (the generated rows). The title's argument, a row number, runs the generated
// rows from that row on, each named before it runs.

#define EFAULT 14
// The low byte, 0x0E, is EFAULT's 14. These constants do not fit an int, so they are unsigned and
// turn into positive longs in the rows table, while a call declared to return int gives a negative
// long for the same bits; the loop in _start allows for that.
#define KERNEL_FAULT 0x8002000E
#define RTC_NULL 0x80B50002
#define USER_INVALID 0x80960005
#define SYSTEM_INVALID 0x80A10003
#define PAD_INVALID 0x80920001
#define AUDIO_NULL 0x80260004
#define CONTENT_ARGUMENT 0x80D90002
#define SAVE_ARGUMENT 0x809F0000
#define SAVE_NOT_MOUNTED 0x809F0004
#define SAVE_NOT_FOUND 0x809F0008
#define DIALOG_NULL 0x80B8000D
#define IME_INVALID 0x80BC0004
#define NGS2_ARGUMENT 0x804A0053
#define AJM_ARGUMENT 0x80930005
#define TROPHY_ARGUMENT 0x80551604

// Gives the address of the calling thread's errno, which posix() reads after a call has answered
// -1.
int* __error(void);
int sceKernelOpen(const char* path, int flags, int mode);
int sceSysmoduleLoadModule(unsigned id);
int sceAppContentInitialize(const void* init, void* boot);
int sceNgs2SystemCreateWithAllocator(const void* options, const void* allocator, long* system);
int sceNgs2RackCreateWithAllocator(long system, unsigned id, const void* options,
                                   const void* allocator, long* rack);
int sceNgs2RackGetVoiceHandle(long rack, unsigned index, long* voice);
int sceNgs2SystemRender(long system, const void* buffers, unsigned count);
int sceAjmInitialize(unsigned long reserved, unsigned* context);
int sceNpTrophyGetGameInfo(int context, int handle, void* details, void* data);
int sceAjmModuleRegister(unsigned context, unsigned codec, unsigned long reserved);
int sceVideodecQueryResourceInfo(const void* config, void* info);
int sceVideodecCreateDecoder(const void* config, const void* info, void* handle);
void* sceAjmBatchJobRunBufferRa(void* position, unsigned instance, unsigned long flags,
                                const void* input, unsigned input_size, void* output,
                                unsigned output_size, void* side_output,
                                unsigned side_output_size, void* return_address);
int sceAjmBatchStartBuffer(unsigned context, const void* batch, unsigned size, int priority,
                           void* error, unsigned* batch_id);
long sceKernelRead(int fd, void* buffer, unsigned long size);
long sceKernelWrite(int fd, const void* data, unsigned long size);
long sceKernelPwrite(int fd, const void* data, unsigned long size, long offset);
long write(int fd, const void* data, unsigned long size);
int sceKernelClockGettime(int clock, void* time);
int gettimeofday(void* now, void* zone);
int getrusage(int who, void* usage);
int sysctl(const int* name, unsigned length, void* old_value, unsigned long* old_length,
           const void* new_value, unsigned long new_length);
int sigprocmask(int how, const void* set, void* old_set);
int sigfillset(void* set);

int sceKernelAllocateDirectMemory(long start, long end, unsigned long length,
                                  unsigned long alignment, int type, long* offset);
int sceKernelMapDirectMemory(void** address, unsigned long length, int protection, int flags,
                             long offset, unsigned long alignment);
// This declaration and the next must stand before unreachable_memory.h is included, because that
// header calls both functions without declaring them.
int sceKernelMapFlexibleMemory(void** address, unsigned long length, int protection, int flags);
int sceKernelReserveVirtualRange(void** address, unsigned long length, int flags,
                                 unsigned long alignment);
int sceKernelBatchMap(void* entries, int count, int* done);
int sceKernelGetDirectMemoryType(long offset, int* type, long* start, long* end);
int sceKernelQueryMemoryProtection(void* address, void** start, void** end, unsigned* protection);

typedef void* Thread;
Thread scePthreadSelf(void);
int scePthreadGetprio(Thread thread, int* priority);
int scePthreadAttrSetstacksize(void* attributes, unsigned long size);
// The label replaces the symbol name the linker sees, so calls bind to the quoted identifier and
// not to the C name.
int scePthreadAttrSetguardsize(void* attributes, unsigned long size)
    __asm__("\"El+cQ20DynU#libkernel\"");
int scePthreadKeyCreate(unsigned* key, void (*destructor)(void*));
int scePthreadOnce(int* control, void (*function)(void));
int scePthreadMutexattrInit(void* attribute);
// Mutexes, conditions and attributes are plain void pointers in these declarations, so the rows
// can hand over low or read_only without a cast.
int scePthreadMutexInit(void* mutex, void* attribute, const char* name);
int scePthreadMutexLock(void* mutex);
int scePthreadMutexTrylock(void* mutex);
int scePthreadMutexUnlock(void* mutex);
int scePthreadMutexDestroy(void* mutex);
int scePthreadCondInit(void* cond, const void* attribute, const char* name);
int scePthreadCondWait(void* cond, void* mutex);
int scePthreadCondSignal(void* cond);
int scePthreadCondDestroy(void* cond);
int pthread_mutex_lock(void* mutex);
int pthread_cond_signal(void* cond);

int sceRtcGetCurrentClockLocalTime(void* time);
int sceRtcGetTick(const void* time, unsigned long* tick);
int sceRtcFormatRFC2822LocalTime(char* text, const unsigned long* tick);
int sceRtcConvertUtcToLocalTime(const unsigned long* utc, unsigned long* local);

int sceUserServiceGetInitialUser(int* user);
int sceUserServiceGetLoginUserIdList(int* users);
int sceUserServiceGetUserName(int user, char* name, unsigned long size);
int sceUserServiceGetEvent(void* event);
int sceSystemServiceParamGetInt(int id, int* value);
int sceSystemServiceGetStatus(void* status);
int sceSystemServiceGetDisplaySafeAreaInfo(void* info);

int scePadInit(void);
int scePadOpen(int user, int type, int index, const void* parameters);
int scePadReadState(int handle, void* data);
int scePadGetControllerInformation(int handle, void* info);
int sceAudioOutInit(void);
int sceAudioOutOpen(int user, int type, int index, unsigned frames, unsigned rate, unsigned param);
int sceAudioOutOutput(int handle, const void* buffer);
int sceAudioOutGetPortState(int handle, void* state);
int sceAudioOutSetVolume(int handle, int flags, const int* volumes);

int sceAppContentTemporaryDataMount2(unsigned option, void* mount_point);
int sceSaveDataInitialize(const void* parameters);
int sceSaveDataMount(const void* request, void* result);
int sceSaveDataUmount(const void* mount_point);
int sceSaveDataSetParam(const void* mount_point, unsigned type, const void* buffer,
                        unsigned long size);
int sceSaveDataSaveIcon(const void* mount_point, const void* icon);
int sceSaveDataDirNameSearch(const void* condition, void* result);
int sceSaveDataDelete(const void* request);
int sceSaveDataSetupSaveDataMemory(int user, unsigned long size, const void* param);
int sceSaveDataGetSaveDataMemory(int user, void* buffer, unsigned long size, long offset);

int sceMsgDialogInitialize(void);
int sceMsgDialogOpen(const void* parameter);
int sceMsgDialogGetResult(void* result);
int sceSaveDataDialogInitialize(void);
int sceSaveDataDialogOpen(const void* parameter);
int sceSaveDataDialogGetResult(void* result);
int sceImeDialogInit(const void* parameter, void* extended);
int sceErrorDialogOpen(const void* parameter);

// The field order fixes the layout the search call works on: names at byte 8, names_size at 16,
// params at 24, infos at 32 and reserved at 40. The fields end at 52 and the struct is rounded up
// to 56 bytes, so moving a field or dropping pad shifts the pointers under test.
struct SearchResult {
    unsigned hits;
    unsigned pad;
    void* names;
    unsigned names_size;
    unsigned set;
    void* params;
    void* infos;
    unsigned char reserved[12];
};

// Three 8-byte words, then protection at byte 24, type at 25, unused at 26 and operation at 28,
// which makes 32 bytes without hidden padding.
struct BatchEntry {
    unsigned long address;
    unsigned long offset;
    unsigned long length;
    unsigned char protection;
    signed char type;
    unsigned short unused;
    int operation;
};

// Deliberately not null: a call that checks for null alone lets this value through and has to find
// out in some other way that the page cannot be reached.
static char* const low = (char*)0x1000;
#include "unreachable_memory.h"
static long direct;     // an allocated direct-memory offset
static int audio;       // an open audio port
// Filled by the SAVE01 mount in step 8. The text at its start is the mount point, which the save
// data rows pass on and _start uses as the folder of the test file.
static char mounted[64];
// The good partner in the condition wait rows: each of them passes low for one argument and the
// address of mutex or cond for the other.
static unsigned long mutex;
static unsigned long cond;
static char message[16];
// One parameter record shared by the message, save data and text input dialogs. Each helper clears
// it before filling in its own offsets, otherwise pointers of the previous row would still be in
// it.
static char dialog[128];
// The record that save_dialog hangs under dialog; it holds the names pointer at byte 16 and their
// count at byte 24.
static char items[40];
static unsigned short ime_text[8];
static int file_fd;      // a file with something to read
static int write_fd;     // a file that can be written
static int directory_fd; // an open folder
static long ngs2_system;
static long ngs2_rack;   // a sampler rack of ngs2_system
static long ngs2_voice;  // its first voice
static char ngs2_buffers[24];
static unsigned ajm_context;
static const unsigned char mp3_frame[1024] = {0xFF, 0xFB, 0x90, 0x64}; // MPEG-1 layer III
// The mount point followed by "/rows". A terminated text in mounted has at most 63 characters, and
// with the 6 bytes added that makes 69, which fits.
static char rows_path[80];
static const unsigned short rtc_time[8] = {2026, 12, 15, 20, 37, 43, 0, 0};
// The video decoder's records, each with its size; vd_handle gets a decoder.
static unsigned long vd_config[5] = {40};
// The first word repeats the array's size in bytes, here 7 words of 8 bytes, so it has to change
// together with the array length. The same holds for the other records of this group.
static unsigned long vd_info[7] = {56};
static unsigned long vd_handle[3];
static char vd_pixels[64];
static unsigned long vd_frame[3] = {24, (unsigned long)vd_pixels, sizeof(vd_pixels)};
static unsigned long vd_picture[14] = {112};
static char vd_data[16];
static unsigned long vd_unit[6] = {48, (unsigned long)vd_data, sizeof(vd_data)};

// Text ending right at the edge without a NUL.
static const char* at_edge(const char* text) {
    // The NUL is left out of the count on purpose. "SAVE02" takes the 6 bytes from edge - 6 to
    // edge - 1, so a reader that looks for the end of the text next touches edge itself, which is
    // reserved but not mapped. The text must fit in the 0x4000-byte page, and the next use of the
    // page's end overwrites it.
    const size_t length = strlen(text);
    memcpy(edge - length, text, length);
    return edge - length;
}

static void put_pointer(char* record, size_t offset, const void* value) {
    // Copies the pointer itself, not what it points to, so a bad address can be stored without
    // being touched. Going through memcpy also spares the char record any alignment or aliasing
    // rule.
    memcpy(record + offset, &value, sizeof(value));
}

static void put_int(char* record, size_t offset, int value) {
    memcpy(record + offset, &value, sizeof(value));
}

// POSIX forms answer -1 and set errno: a row sees minus errno.
static long posix(int result) {
    // With errno at 14 the row sees -14, which the table writes as -EFAULT. Other results pass
    // through unchanged, so a call that wrongly succeeds shows up as 0 and fails its row.
    return result == -1 ? -(long)*__error() : result;
}

// Builds an otherwise valid request, so a row can spoil just the title, the directory name or the
// result. _start uses the same helper with good arguments for the mount that the other rows rely
// on.
static int mount_named(const char* title, const char* directory, void* result) {
    struct SaveMount request;
    memset(&request, 0, sizeof(request));
    request.user_id = 1;
    request.title = title;
    request.directory = directory;
    request.mode = 0x20;
    return sceSaveDataMount(&request, result);
}

static int search(const char* title, struct SearchResult* result) {
    struct SearchCondition condition;
    memset(&condition, 0, sizeof(condition));
    condition.user_id = 1;
    condition.title = title;
    return sceSaveDataDirNameSearch(&condition, result);
}

// The callers make one of the three arrays bad at a time. When params or infos is under test,
// names gets a real 32-byte buffer, so the error cannot come from there.
static int search_into(void* names, void* params, void* infos) {
    struct SearchResult result;
    memset(&result, 0, sizeof(result));
    result.names_size = 1;
    result.names = names;
    result.params = params;
    result.infos = infos;
    return search(0, &result);
}

// Only the request record is built here; a row passes a bad title or a bad directory name, and a
// null title when the name is the one being tested.
static int delete_named(const char* title, const char* directory) {
    struct SaveDelete request;
    memset(&request, 0, sizeof(request));
    request.user_id = 1;
    request.title = title;
    request.directory = directory;
    return sceSaveDataDelete(&request);
}

// Stores the message record's address at byte 64 of the parameter record. The parameter record
// itself stays good, so the call has to check a pointer it finds inside memory it can read.
static int message_dialog(const void* user_message) {
    memset(dialog, 0, sizeof(dialog));
    put_int(dialog, 56, 1);
    put_pointer(dialog, 64, user_message);
    return sceMsgDialogOpen(dialog);
}

// Goes one level deeper than message_dialog: dialog points to message, message points to the text
// at byte 8, and only that last pointer is bad.
static int message_text(const char* text) {
    put_pointer(message, 8, text);
    return message_dialog(message);
}

// The chain is dialog, then items at byte 72, then the names at byte 16 of items. Both records are
// good, so the names are what the call cannot read in full.
static int save_dialog(const void* names, unsigned count) {
    memset(dialog, 0, sizeof(dialog));
    put_int(dialog, 52, 1);
    put_int(dialog, 56, 2);
    put_pointer(dialog, 72, items);
    memset(items, 0, sizeof(items));
    put_pointer(items, 16, names);
    put_int(items, 24, (int)count);
    return sceSaveDataDialogOpen(dialog);
}

// Takes the text buffer at byte 40 and the title at byte 72. A bad buffer must be refused, while a
// title that runs off its page is accepted and cut, as the rows table expects.
static int ime(void* buffer, const void* title) {
    memset(dialog, 0, sizeof(dialog));
    put_int(dialog, 36, 7);
    put_pointer(dialog, 40, buffer);
    put_pointer(dialog, 72, title);
    return sceImeDialogInit(dialog, 0);
}

// Null entries select the local entry, so r_batch_done has a readable list and only done is bad.
// r_batch_entries does the reverse and leaves done null.
static int batch(void* entries, int* done) {
    struct BatchEntry entry;
    memset(&entry, 0, sizeof(entry));
    entry.operation = 9; // not an operation: refused once the pointers pass
    return sceKernelBatchMap(entries != 0 ? entries : &entry, 1, done);
}

// A valid function for r_once, so that the control word is the only bad argument there.
static void initialise_once(void) {}

// A readable two-part name shared by the sysctl rows that test the other arguments.
static const int processors[2] = {6, 3};

static long r_getrusage(void) { return posix(getrusage(0, low)); }
static long r_sysctl_name(void) { return posix(sysctl((const int*)low, 2, 0, 0, 0, 0)); }
// The length is real and holds 4, so the destination is the only bad pointer. r_sysctl_old_length
// turns this round with a null destination and a bad length pointer.
static long r_sysctl_old_value(void) {
    unsigned long length = 4;
    return posix(sysctl(processors, 2, low, &length, 0, 0));
}
static long r_sysctl_old_length(void) {
    return posix(sysctl(processors, 2, 0, (unsigned long*)low, 0, 0));
}
static long r_sysctl_read_only(void) {
    unsigned long length = 4;
    return posix(sysctl(processors, 2, read_only, &length, 0, 0));
}
static long r_sigprocmask_set(void) { return posix(sigprocmask(1, low, 0)); }
static long r_sigprocmask_old(void) { return posix(sigprocmask(1, 0, low)); }
static long r_sigfillset(void) { return posix(sigfillset(low)); }
static long r_sigfillset_read_only(void) { return posix(sigfillset(read_only)); }

static long r_allocate_out(void) {
    return sceKernelAllocateDirectMemory(0, 0x40000000, 0x4000, 0, 0, (long*)low);
}
// low is the address of the cell that holds the wanted address and receives the result, not the
// address asked for. The mapping calls below take their first argument the same way.
static long r_map_direct(void) {
    return sceKernelMapDirectMemory((void**)low, 0x4000, 3, 0, direct, 0);
}
static long r_map_flexible(void) { return sceKernelMapFlexibleMemory((void**)low, 0x4000, 3, 0); }
static long r_reserve(void) { return sceKernelReserveVirtualRange((void**)low, 0x4000, 0, 0); }
// The cell can be read here but not written, so a call that checks only for readable memory would
// get as far as storing its result.
static long r_reserve_read_only(void) {
    return sceKernelReserveVirtualRange((void**)read_only, 0x4000, 0, 0);
}
static long r_batch_entries(void) { return batch(low, 0); }
static long r_batch_done(void) { return batch(0, (int*)low); }
static long r_direct_type(void) { return sceKernelGetDirectMemoryType(direct, (int*)low, 0, 0); }
// edge - 1 is the last mapped byte, so the address being asked about is valid and only the place
// for the start is bad.
static long r_query_protection(void) {
    return sceKernelQueryMemoryProtection(edge - 1, (void**)low, 0, 0);
}

// A size past the end of the game's buffer.
static long r_write_size(void) { return sceKernelWrite(1, edge - 0x4000, 1ul << 63); }
// The page holds 0x4000 bytes from edge - 0x4000, so a size of 0x4001 asks for exactly one byte
// beyond it. The two kernel forms use a size of 2 to the power 63 instead.
static long r_posix_write_size(void) { return posix((int)write(1, edge - 0x4000, 0x4001)); }
static long r_pwrite_size(void) { return sceKernelPwrite(write_fd, edge - 0x4000, 1ul << 63, 0); }
// Destinations the game may only read.
static long r_read_read_only(void) { return sceKernelRead(file_fd, read_only, 16); }
static long r_clock_read_only(void) { return sceKernelClockGettime(0, read_only); }
static long r_gettimeofday_read_only(void) { return posix(gettimeofday(read_only, 0)); }

// A render buffer the game may only read, and a count beyond the array of buffers.
static long r_render_read_only(void) {
    put_pointer(ngs2_buffers, 0, read_only);
    put_pointer(ngs2_buffers, 8, (void*)0x1000);
    put_int(ngs2_buffers, 20, 2);
    return sceNgs2SystemRender(ngs2_system, ngs2_buffers, 1);
}
static long r_render_count(void) {
    // One 24-byte record is placed so that it ends at edge. With a count of 2 the second record
    // would begin at edge, in the unmapped page, so the call must check the whole array and not
    // just its first element.
    char* buffers = edge - sizeof(ngs2_buffers);
    memset(buffers, 0, sizeof(ngs2_buffers));
    return sceNgs2SystemRender(ngs2_system, buffers, 2);
}

// A decoding job whose output the game may only read.
static long r_ajm_output_read_only(void) {
    // The job builder returns the position behind the job it wrote into batch, so end minus batch
    // is the size in bytes handed to the start call. The row's answer comes from the start call,
    // not from the builder.
    static unsigned long batch[8];
    static char input[16];
    char error[32];
    unsigned id = 0;
    const char* end =
        sceAjmBatchJobRunBufferRa(batch, 1, 0, input, sizeof(input), read_only, 64, 0, 0, 0);
    return sceAjmBatchStartBuffer(ajm_context, batch, (unsigned)(end - (char*)batch), 0, error,
                                  &id);
}

// A trophy record whose size runs past the end of the game's memory.
static long r_trophy_record_tail(void) {
    // The record's leading 8 bytes say that it is 64 bytes long, yet they are the last 8 bytes of
    // the page. Reading the size works, and the other 56 bytes lie beyond edge.
    const unsigned long size = 64;
    memcpy(edge - 8, &size, sizeof(size));
    return sceNpTrophyGetGameInfo(1, 1, edge - 8, 0);
}

static long r_key_create(void) { return scePthreadKeyCreate((unsigned*)low, 0); }
static long r_once(void) { return scePthreadOnce((int*)low, initialise_once); }
static long r_get_priority(void) { return scePthreadGetprio(scePthreadSelf(), (int*)low); }
static long r_attr_stack(void) { return scePthreadAttrSetstacksize(low, 0x10000); }
static long r_attr_guard(void) { return scePthreadAttrSetguardsize(low, 0x1000); }
static long r_mutexattr_init(void) { return scePthreadMutexattrInit(low); }
static long r_mutex_init(void) { return scePthreadMutexInit(low, 0, "m"); }
static long r_mutex_lock(void) { return scePthreadMutexLock(low); }
static long r_mutex_trylock(void) { return scePthreadMutexTrylock(low); }
static long r_mutex_unlock(void) { return scePthreadMutexUnlock(low); }
static long r_mutex_destroy(void) { return scePthreadMutexDestroy(low); }
// Locking has to change the mutex, so a page that can be read but not written must be refused just
// like an unreachable one.
static long r_mutex_lock_read_only(void) { return scePthreadMutexLock(read_only); }
static long r_cond_init(void) { return scePthreadCondInit(low, 0, "c"); }
static long r_cond_wait_cond(void) { return scePthreadCondWait(low, &mutex); }
static long r_cond_wait_mutex(void) { return scePthreadCondWait(&cond, low); }
static long r_cond_signal(void) { return scePthreadCondSignal(low); }
static long r_cond_destroy(void) { return scePthreadCondDestroy(low); }
// The pthread forms return the error number itself and do not go through errno. That is why this
// row skips posix() and the table expects a positive EFAULT.
static long r_posix_mutex_lock(void) { return pthread_mutex_lock(low); }
static long r_posix_cond_signal(void) { return pthread_cond_signal(low); }

static long r_rtc_local_time(void) { return sceRtcGetCurrentClockLocalTime(low); }
static long r_rtc_local_time_read_only(void) { return sceRtcGetCurrentClockLocalTime(read_only); }
static long r_rtc_tick_time(void) {
    unsigned long tick = 0;
    return sceRtcGetTick(low, &tick);
}
static long r_rtc_tick_out(void) {
    // A complete, readable time, so that the tick's destination is the only thing wrong.
    // r_rtc_tick_time does the opposite.
    const unsigned short time[8] = {2026, 12, 15, 20, 37, 43, 0, 0};
    return sceRtcGetTick(time, (unsigned long*)low);
}
static long r_rtc_format_text(void) { return sceRtcFormatRFC2822LocalTime(low, 0); }
static long r_rtc_format_tick(void) {
    char text[32];
    return sceRtcFormatRFC2822LocalTime(text, (const unsigned long*)low);
}
static long r_rtc_utc(void) {
    unsigned long local = 0;
    return sceRtcConvertUtcToLocalTime((const unsigned long*)low, &local);
}
static long r_rtc_local(void) {
    const unsigned long utc = 63900000000000000ul;
    return sceRtcConvertUtcToLocalTime(&utc, (unsigned long*)low);
}

static long r_initial_user(void) { return sceUserServiceGetInitialUser((int*)low); }
static long r_login_list(void) { return sceUserServiceGetLoginUserIdList((int*)low); }
static long r_user_name(void) { return sceUserServiceGetUserName(1, low, 16); }
static long r_user_event(void) { return sceUserServiceGetEvent(low); }
static long r_system_param(void) { return sceSystemServiceParamGetInt(1, (int*)low); }
static long r_system_status(void) { return sceSystemServiceGetStatus(low); }
static long r_safe_area(void) { return sceSystemServiceGetDisplaySafeAreaInfo(low); }

// The handle is the literal 1 because step 5 of the set-up insists that scePadOpen answers 1.
static long r_pad_state(void) { return scePadReadState(1, low); }
static long r_pad_information(void) { return scePadGetControllerInformation(1, low); }
static long r_audio_output(void) { return sceAudioOutOutput(audio, low); }
static long r_audio_state(void) { return sceAudioOutGetPortState(audio, low); }
static long r_audio_volume(void) { return sceAudioOutSetVolume(audio, 1, (const int*)low); }
static long r_temporary_mount(void) { return sceAppContentTemporaryDataMount2(0, low); }

static long r_save_mount_request(void) {
    char result[64];
    return sceSaveDataMount(low, result);
}
// Everything in the request is readable here; only the result record cannot be written.
static long r_save_mount_result(void) { return mount_named(0, "UNREACHABLE", low); }
static long r_save_mount_name(void) {
    char result[64];
    return mount_named(0, low, result);
}
static long r_save_mount_name_edge(void) {
    char result[64];
    return mount_named(0, at_edge("SAVE02"), result);
}
static long r_save_mount_title(void) {
    char result[64];
    return mount_named(low, "SAVE03", result);
}
// This row expects SAVE_NOT_FOUND and the two mount point rows below expect SAVE_NOT_MOUNTED: for
// these calls a mount point that cannot be read counts as one that does not exist, not as a bad
// argument.
static long r_save_unmount(void) { return sceSaveDataUmount(low); }
static long r_save_param_mount_point(void) { return sceSaveDataSetParam(low, 1, "title", 5); }
static long r_save_param_mount_point_edge(void) {
    return sceSaveDataSetParam(at_edge("/savedata0"), 1, "title", 5);
}
// mounted is the real mount point from step 8, so the call gets past that check and has to judge
// the buffer. The icon row works the same way.
static long r_save_param_buffer(void) { return sceSaveDataSetParam(mounted, 1, low, 16); }
static long r_save_icon(void) { return sceSaveDataSaveIcon(mounted, low); }
static long r_search_condition(void) {
    struct SearchResult result;
    memset(&result, 0, sizeof(result));
    return sceSaveDataDirNameSearch(low, &result);
}
static long r_search_result(void) {
    struct SearchCondition condition;
    memset(&condition, 0, sizeof(condition));
    condition.user_id = 1;
    return sceSaveDataDirNameSearch(&condition, low);
}
static long r_search_title(void) {
    struct SearchResult result;
    memset(&result, 0, sizeof(result));
    return search(low, &result);
}
static long r_search_title_edge(void) {
    struct SearchResult result;
    memset(&result, 0, sizeof(result));
    return search(at_edge("UNKNOWN"), &result);
}
static long r_search_names(void) { return search_into(low, 0, 0); }
static long r_search_params(void) {
    char names[32];
    return search_into(names, low, 0);
}
static long r_search_infos(void) {
    char names[32];
    return search_into(names, 0, low);
}
static long r_delete_request(void) { return sceSaveDataDelete(low); }
static long r_delete_name(void) { return delete_named(0, low); }
// SAVE01 is the folder _start has mounted. The six letters match it but no NUL follows, so the
// call must refuse instead of deleting a folder the later rows still use.
static long r_delete_name_edge(void) { return delete_named(0, at_edge("SAVE01")); }
static long r_delete_title(void) { return delete_named(low, "SAVE01"); }
static long r_memory_param(void) { return sceSaveDataSetupSaveDataMemory(1, 1024, low); }
// Step 9 has set up 1024 bytes for user 1, so 16 bytes at offset 0 are in range and only the
// destination is bad.
static long r_memory_buffer(void) { return sceSaveDataGetSaveDataMemory(1, low, 16, 0); }

static long r_message_parameter(void) { return sceMsgDialogOpen(low); }
static long r_message_user_message(void) { return message_dialog(low); }
static long r_message_text(void) { return message_text(low); }
static long r_message_text_edge(void) { return message_text(at_edge("cut at the edge")); }
static long r_message_result(void) { return sceMsgDialogGetResult(low); }
static long r_save_dialog_parameter(void) { return sceSaveDataDialogOpen(low); }
static long r_save_dialog_names(void) { return save_dialog(low, 2); }
static long r_save_dialog_name_edge(void) { return save_dialog(at_edge("SAVE01"), 2); }
static long r_save_dialog_result(void) { return sceSaveDataDialogGetResult(low); }
static long r_ime_parameter(void) { return sceImeDialogInit(low, 0); }
static long r_ime_buffer(void) { return ime(low, 0); }
static long r_ime_buffer_read_only(void) { return ime(read_only, 0); }
static long r_ime_title_edge(void) {
    // "Title" in UTF-16 without its NUL, ending at the edge.
    static const unsigned short title[5] = {'T', 'i', 't', 'l', 'e'};
    // Five 2-byte characters fill the last 10 bytes of the page, from edge - 10 on, so the search
    // for a 16-bit NUL runs into the unmapped page. ime_text is a good buffer, which leaves the
    // title as the only defect.
    memcpy(edge - sizeof(title), title, sizeof(title));
    return ime(ime_text, edge - sizeof(title));
}
static long r_error_dialog(void) { return sceErrorDialogOpen(low); }

// The position in this table is the exit number: expect() counts from 1 and is not called before
// the loop, so a failing r_getrusage exits with 1 and a failing r_reserve with 13. Inserting a row
// renumbers those after it, and the table has to stay below 150 rows to keep clear of the other
// exit codes.
static const struct Row {
    long (*call)(void);
    long answer;
} rows[] = {
    {r_getrusage, -EFAULT},
    {r_sysctl_name, -EFAULT},
    {r_sysctl_old_value, -EFAULT},
    {r_sysctl_old_length, -EFAULT},
    {r_sysctl_read_only, -EFAULT},
    {r_sigprocmask_set, -EFAULT},
    {r_sigprocmask_old, -EFAULT},
    {r_sigfillset, -EFAULT},
    {r_sigfillset_read_only, -EFAULT},
    {r_allocate_out, KERNEL_FAULT},
    {r_map_direct, KERNEL_FAULT},
    {r_map_flexible, KERNEL_FAULT},
    {r_reserve, KERNEL_FAULT},
    {r_reserve_read_only, KERNEL_FAULT},
    {r_batch_entries, KERNEL_FAULT},
    {r_batch_done, KERNEL_FAULT},
    {r_direct_type, KERNEL_FAULT},
    {r_query_protection, KERNEL_FAULT},
    {r_write_size, KERNEL_FAULT},
    {r_posix_write_size, -EFAULT},
    {r_pwrite_size, KERNEL_FAULT},
    {r_read_read_only, KERNEL_FAULT},
    {r_clock_read_only, KERNEL_FAULT},
    {r_gettimeofday_read_only, -EFAULT},
    {r_render_read_only, NGS2_ARGUMENT},
    {r_render_count, NGS2_ARGUMENT},
    {r_ajm_output_read_only, AJM_ARGUMENT},
    {r_trophy_record_tail, TROPHY_ARGUMENT},
    {r_key_create, KERNEL_FAULT},
    {r_once, KERNEL_FAULT},
    {r_get_priority, KERNEL_FAULT},
    {r_attr_stack, KERNEL_FAULT},
    {r_attr_guard, KERNEL_FAULT},
    {r_mutexattr_init, KERNEL_FAULT},
    {r_mutex_init, KERNEL_FAULT},
    {r_mutex_lock, KERNEL_FAULT},
    {r_mutex_trylock, KERNEL_FAULT},
    {r_mutex_unlock, KERNEL_FAULT},
    {r_mutex_destroy, KERNEL_FAULT},
    {r_mutex_lock_read_only, KERNEL_FAULT},
    {r_cond_init, KERNEL_FAULT},
    {r_cond_wait_cond, KERNEL_FAULT},
    {r_cond_wait_mutex, KERNEL_FAULT},
    {r_cond_signal, KERNEL_FAULT},
    {r_cond_destroy, KERNEL_FAULT},
    {r_posix_mutex_lock, EFAULT},
    {r_posix_cond_signal, EFAULT},
    {r_rtc_local_time, RTC_NULL},
    {r_rtc_local_time_read_only, RTC_NULL},
    {r_rtc_tick_time, RTC_NULL},
    {r_rtc_tick_out, RTC_NULL},
    {r_rtc_format_text, RTC_NULL},
    {r_rtc_format_tick, RTC_NULL},
    {r_rtc_utc, RTC_NULL},
    {r_rtc_local, RTC_NULL},
    {r_initial_user, USER_INVALID},
    {r_login_list, USER_INVALID},
    {r_user_name, USER_INVALID},
    {r_user_event, USER_INVALID},
    {r_system_param, SYSTEM_INVALID},
    {r_system_status, SYSTEM_INVALID},
    {r_safe_area, SYSTEM_INVALID},
    {r_pad_state, PAD_INVALID},
    {r_pad_information, PAD_INVALID},
    {r_audio_output, AUDIO_NULL},
    {r_audio_state, AUDIO_NULL},
    {r_audio_volume, AUDIO_NULL},
    {r_temporary_mount, CONTENT_ARGUMENT},
    {r_save_mount_request, SAVE_ARGUMENT},
    {r_save_mount_result, SAVE_ARGUMENT},
    {r_save_mount_name, SAVE_ARGUMENT},
    {r_save_mount_name_edge, SAVE_ARGUMENT},
    {r_save_mount_title, SAVE_ARGUMENT},
    {r_save_unmount, SAVE_NOT_FOUND},
    {r_save_param_mount_point, SAVE_NOT_MOUNTED},
    {r_save_param_mount_point_edge, SAVE_NOT_MOUNTED},
    {r_save_param_buffer, SAVE_ARGUMENT},
    {r_save_icon, SAVE_ARGUMENT},
    {r_search_condition, SAVE_ARGUMENT},
    {r_search_result, SAVE_ARGUMENT},
    {r_search_title, SAVE_ARGUMENT},
    {r_search_title_edge, SAVE_ARGUMENT},
    {r_search_names, SAVE_ARGUMENT},
    {r_search_params, SAVE_ARGUMENT},
    {r_search_infos, SAVE_ARGUMENT},
    {r_delete_request, SAVE_ARGUMENT},
    {r_delete_name, SAVE_ARGUMENT},
    {r_delete_name_edge, SAVE_ARGUMENT},
    {r_delete_title, SAVE_ARGUMENT},
    {r_memory_param, SAVE_ARGUMENT},
    {r_memory_buffer, SAVE_ARGUMENT},
    // The dialogs take a message, text or name they cannot reach as none, and cut a text that
    // runs off its page.
    {r_message_parameter, DIALOG_NULL},
    {r_message_user_message, 0},
    {r_message_text, 0},
    {r_message_text_edge, 0},
    {r_message_result, DIALOG_NULL},
    {r_save_dialog_parameter, DIALOG_NULL},
    {r_save_dialog_names, 0},
    {r_save_dialog_name_edge, 0},
    {r_save_dialog_result, DIALOG_NULL},
    {r_ime_parameter, IME_INVALID},
    {r_ime_buffer, IME_INVALID},
    {r_ime_buffer_read_only, IME_INVALID},
    {r_ime_title_edge, 0},
    {r_error_dialog, DIALOG_NULL},
};

// TARGET_ANY: unreachable, for a pointer the call fills only when it can; TARGET_NULL:
// unreachable, for a call that answers an error with null.
enum Target { TARGET_BAD, TARGET_ANY, TARGET_NULL, TARGET_READ_ONLY, TARGET_TAIL };
// Indexed by enum Target, so the order must follow the enumerators: TARGET_TAIL is 4 and picks the
// fifth text.
static const char* const target_names[] = {"unreachable", "unreachable (optional)",
                                           "unreachable (null answer)", "read-only",
                                           "tail unmapped"};

struct PointerRow {
    long (*call)(void);
    const char* name;
    const char* argument;
    enum Target target;
    int width; // bits of the answer; 0: none
};

// run_pointer_rows sets this just before each generated call. It is declared ahead of the include
// so that the generated code can refer to it.
static char* target;
// Cleared before each generated row, and also the source of the 64 KiB of zeros that _start writes
// to the test file.
static char scratch[0x10000] __attribute__((aligned(64)));

#include "unreachable_rows.h"

static void say(const char* text) { sceKernelWrite(1, text, strlen(text)); }

static void say_row(size_t number, const char* what) {
    // The digits are written from the end of the buffer towards its start, behind a NUL at index
    // 23. The longest 64-bit number has 20 digits, so the buffer cannot overflow.
    char digits[24];
    size_t n = sizeof(digits);
    digits[--n] = 0;
    // The first half of the condition holds only before the first digit is written, so row 0 still
    // prints as "0". For 105 the loop stores 5, 0 and 1 at indexes 22, 21 and 20, and the text
    // starts at digits + 20.
    for (size_t rest = number; n == sizeof(digits) - 1 || rest != 0; rest /= 10) {
        digits[--n] = (char)('0' + rest % 10);
    }
    say("Unreachable row ");
    say(digits + n);
    say(": ");
    say(pointer_rows[number].name);
    say(" ");
    say(pointer_rows[number].argument);
    say(" ");
    say(target_names[pointer_rows[number].target]);
    say(what);
}

// Answers 1 when every row from first on returned, and each unreachable pointer got an error.
static int run_pointer_rows(size_t first, int trace) {
    // A bad answer only clears this flag and the loop goes on, so one run names all the failing
    // rows. If first lies past the end, no row runs and the answer is 1.
    int ok = 1;
    for (size_t i = first; i < sizeof(pointer_rows) / sizeof(pointer_rows[0]); ++i) {
        const struct PointerRow* row = &pointer_rows[i];
        // The name is printed before the call, so if the row brings the process down, the last
        // line of output tells which one it was.
        if (trace) {
            say_row(i, "\n");
        }
        // Gives each row the same zeroed buffer, whatever the row before it wrote there.
        memset(scratch, 0, sizeof(scratch));
        switch (row->target) {
        case TARGET_BAD:
        case TARGET_ANY:
        case TARGET_NULL: target = low; break;
        case TARGET_READ_ONLY: target = read_only; break;
        case TARGET_TAIL:
            // Leaves exactly one reachable byte in front of the unmapped page. It is set to a
            // non-zero character each time, because a text starting here must not end at once and
            // an earlier row may have changed the byte.
            target = edge - 1;
            *target = 'x';
            break;
        }
        long answer = row->call();
        // Only the low 32 bits count for such a row. An answer of 0x100000000 becomes 0 here and
        // is then caught as a missing error.
        if (row->width == 32) {
            answer = (int)answer;
        }
        // Only TARGET_BAD demands a non-zero answer. Rows with an optional, read-only or tail
        // target pass as soon as the call returns, and a width of 0 means there is no answer to
        // judge.
        if (row->target == TARGET_BAD && row->width != 0 && answer == 0) {
            say_row(i, ": answered 0\n");
            ok = 0;
        }
        if (row->target == TARGET_NULL && answer != 0) {
            say_row(i, ": answered other than null\n");
            ok = 0;
        }
    }
    return ok;
}

// Set-up that must work before the rows run: 200 and its step otherwise.
void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)exit_callback;
    // Has to come first: it takes steps 1 to 3 and sets edge and read_only, without which at_edge
    // and the read-only rows have no memory to point to.
    map_unreachable_memory();
    ready(sceKernelAllocateDirectMemory(0, 0x40000000, 0x4000, 0, 0, &direct) == 0, 4);
    ready(scePadInit() == 0 && scePadOpen(1, 0, 0, 0) == 1, 5);
    ready(sceAudioOutInit() == 0, 6);
    audio = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    ready(audio > 0, 7);
    // The mount runs only if the initialisation succeeded, and it leaves the mount point in
    // mounted for the rows and for the test file below.
    ready(sceSaveDataInitialize(0) == 0 && mount_named(0, "SAVE01", mounted) == 0, 8);
    ready(sceSaveDataSetupSaveDataMemory(1, 1024, 0) == 0, 9);
    ready(sceMsgDialogInitialize() == 0 && sceSaveDataDialogInitialize() == 0, 10);
    // Step numbers are labels for the exit code and do not follow the order of execution: 14 to 16
    // run before 11 to 13. A failure here exits with 214.
    ready(sceNgs2SystemCreateWithAllocator(0, 0, &ngs2_system) == 0 &&
              sceNgs2RackCreateWithAllocator(ngs2_system, 0x1000, 0, 0, &ngs2_rack) == 0 &&
              sceNgs2RackGetVoiceHandle(ngs2_rack, 0, &ngs2_voice) == 0,
          14);
    ready(sceAjmInitialize(0, &ajm_context) == 0 && sceAjmModuleRegister(ajm_context, 0, 0) == 0,
          15);
    ready(sceVideodecQueryResourceInfo(vd_config, vd_info) == 0 &&
              sceVideodecCreateDecoder(vd_config, vd_info, vd_handle) == 0,
          16);

    // A file with something to read, and a folder to list, for the generated rows.
    memcpy(rows_path, mounted, strlen(mounted));
    // The 6 bytes are the five characters of "/rows" and its NUL, which ends the path.
    memcpy(rows_path + strlen(mounted), "/rows", 6);
    write_fd = sceKernelOpen(rows_path, 0x2 | 0x200, 0666);
    // The write must store the full 64 KiB, and the descriptor stays open because r_pwrite_size
    // needs one that accepts writes.
    ready(write_fd >= 0 && sceKernelWrite(write_fd, scratch, sizeof(scratch)) == sizeof(scratch),
          11);
    // A second open gives a descriptor of its own, positioned at the start of the file.
    // r_read_read_only therefore has data waiting and cannot get away with an end-of-file answer
    // of 0.
    file_fd = sceKernelOpen(rows_path, 0, 0);
    ready(file_fd >= 0, 11);
    directory_fd = sceKernelOpen(mounted, 0x20000, 0);
    ready(directory_fd >= 0, 12);
    static char app_init[32];
    static char app_boot[40];
    ready(sceSysmoduleLoadModule(0xB4) == 0 && sceAppContentInitialize(app_init, app_boot) == 0,
          13);

    // With an argument the hand-written rows are skipped and the process exits from this branch.
    if (params->argc > 1) {
        size_t first = 0;
        for (const char* digit = params->argv[1]; *digit >= '0' && *digit <= '9'; ++digit) {
            // Builds the number digit by digit and stops at the first other character: "12" gives
            // 1 and then 12, and a text without leading digits gives 0, which runs all the
            // generated rows. Unlike the exit numbers of the hand-written rows, these count from
            // 0.
            first = first * 10 + (size_t)(*digit - '0');
        }
        exit(run_pointer_rows(first, 1) ? 0 : 150);
    }

    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        // An int answer of 0x8002000E arrives as the long -2147352562, while the table holds
        // 2147614734. The second comparison cuts the answer to 32 unsigned bits and so matches
        // them; the first one serves the negative errno answers and zero.
        const long answer = rows[i].call();
        // Console codes come back as 32-bit values.
        expect(answer == rows[i].answer || (long)(unsigned)answer == rows[i].answer);
    }
    // Reached only when all the hand-written rows passed, since expect() exits at the first
    // mismatch. Here the rows are not announced, and only those with a bad answer are printed.
    exit(run_pointer_rows(0, 0) ? 0 : 150);
}
