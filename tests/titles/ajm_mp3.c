/*
 * Reads up to 32768 bytes of the stream into a static buffer, builds a decode job in batch memory,
 * submits it and waits, then judges the decoder by the side record it filled. Setup order matters:
 * the context comes first, then the codec on it, then the instance the job names, and teardown
 * runs in reverse. Each failed step has its own status, and the code relies on exit not returning.
 */
#include "title.h"

// Decodes /app0/sound/stream.mp3 (4410 samples per channel behind a LAME tag) to 16-bit stereo
// in one batch of one job, and exits with the sample count / 100 when it holds 4410 samples and
// the job asks for more input; any other answer exits with a status below 40.

int sceKernelOpen(const char* path, int flags, int mode);
long sceKernelRead(int fd, void* buffer, unsigned long size);
int sceKernelClose(int fd);
int sceAjmInitialize(unsigned long reserved, unsigned* context);
int sceAjmFinalize(unsigned context);
int sceAjmModuleRegister(unsigned context, unsigned codec, unsigned long reserved);
int sceAjmInstanceCreate(unsigned context, unsigned codec, unsigned long flags, unsigned* instance);
int sceAjmInstanceDestroy(unsigned context, unsigned instance);
void* sceAjmBatchJobRunBufferRa(void* position, unsigned instance, unsigned long flags, void* input,
                                unsigned input_size, void* output, unsigned output_size,
                                void* side_output, unsigned side_output_size, void* return_address);
int sceAjmBatchStartBuffer(unsigned context, const void* batch, unsigned size, int priority,
                           void* error, unsigned* batch_id);
int sceAjmBatchWait(unsigned context, unsigned batch_id, unsigned timeout, void* error);

// The job fills this record as raw bytes, so order and widths must stay: samples at offset 16,
// gapless at 24, 32 bytes in all.
struct SideOutput {
    int result;
    int internal;
    unsigned input_used;
    unsigned output_written;
    unsigned long samples;
    unsigned gapless[2];
};

static unsigned char stream[32768];
static short pcm[2 * 8192];
static unsigned long batch[32];

void _start(struct EntryParams* params, void (*exit_callback)(void)) {
    (void)params;
    (void)exit_callback;
    const int fd = sceKernelOpen("/app0/sound/stream.mp3", 0, 0);
    if (fd < 0) {
        exit(2);
    }
    const long size = sceKernelRead(fd, stream, sizeof(stream));
    sceKernelClose(fd);
    if (size <= 0) {
        exit(3);
    }
    unsigned context = 0, instance = 0, batch_id = 0;
    if (sceAjmInitialize(0, &context) != 0 || sceAjmModuleRegister(context, 0, 0) != 0) {
        exit(4);
    }
    // Revision 1, 16-bit samples.
    if (sceAjmInstanceCreate(context, 0, 1, &instance) != 0) {
        exit(5);
    }
    // Decode to the end; stream, gapless and frame-count records.
    const unsigned long flags = 1ul << 12 | 1ul << 45 | 1ul << 47;
    struct SideOutput side;
    memset(&side, 0, sizeof(side));
    void* end = sceAjmBatchJobRunBufferRa(batch, instance, flags, stream, (unsigned)size, pcm,
                                          sizeof(pcm), &side, sizeof(side), 0);
    // The job call returns the position just past what it wrote, so the distance from the start of
    // batch is the byte count to submit.
    const unsigned batch_size = (unsigned)((unsigned char*)end - (unsigned char*)batch);
    if (sceAjmBatchStartBuffer(context, batch, batch_size, 0, 0, &batch_id) != 0) {
        exit(6);
    }
    if (sceAjmBatchWait(context, batch_id, 0, 0) != 0) {
        exit(7);
    }
    if (side.result != 8 || side.input_used != (unsigned)size) {
        exit(8);
    }
    // One stereo sample takes 4 bytes, two channels of 16 bits, so 17640 bytes written give 4410.
    const unsigned samples = side.output_written / 4;
    // The remainder guards the two digits that the division in the exit status drops: 4410 leaves
    // 10 here and exits with 44.
    if (samples != side.samples || samples % 100 != 10) {
        exit(9);
    }
    if (sceAjmInstanceDestroy(context, instance) != 0 || sceAjmFinalize(context) != 0) {
        exit(10);
    }
    exit((int)(samples / 100));
}
