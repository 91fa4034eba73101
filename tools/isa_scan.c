/* Finds the instructions that the runtime's rewrite can emulate in a game image's code.
 *
 *   isa_scan IMAGE START:SIZE...
 *
 * IMAGE holds the image bytes; each START:SIZE (hexadecimal) is an executable range, swept
 * linearly. One line per site on standard output:
 *   site LENGTH KIND SIZE DST SRC1 SRC2 BASE INDEX SCALE RIPREL DISP REFUSED NEXTLEN MOVABLE
 * (decimal; DISP is the target's image offset when RIPREL is 1). MOVABLE says whether the
 * instruction after the site may run from another address: it is not relative, not a branch,
 * not itself a site, and no direct branch lands on it. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/core/isa_decode.h"

typedef struct {
    unsigned long long offset;
    IsaDecoded d;
    unsigned next_length, movable;
} Site;

static unsigned char* targets; /* bit per image byte: a direct branch lands here */
static unsigned char* site_starts;

static void mark(unsigned char* map, unsigned long long at, unsigned long long size) {
    if (at < size) {
        map[at >> 3] |= (unsigned char)(1u << (at & 7));
    }
}

static int marked(const unsigned char* map, unsigned long long at, unsigned long long size) {
    return at < size && (map[at >> 3] >> (at & 7) & 1) != 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: isa_scan IMAGE START:SIZE...\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (file == NULL) {
        perror(argv[1]);
        return 1;
    }
    fseek(file, 0, SEEK_END);
    const long length = ftell(file);
    fseek(file, 0, SEEK_SET);
    unsigned char* image = malloc(length > 0 ? (size_t)length : 1);
    if (image == NULL || fread(image, 1, (size_t)length, file) != (size_t)length) {
        fprintf(stderr, "isa_scan: cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(file);
    const unsigned long long image_size = (unsigned long long)length;
    targets = calloc(image_size / 8 + 1, 1);
    site_starts = calloc(image_size / 8 + 1, 1);

    Site* sites = NULL;
    size_t count = 0, capacity = 0;
    /* Per site: the decoded facts of the following instruction. */
    unsigned* next_length = NULL;
    unsigned char* next_plain = NULL;

    for (int r = 2; r < argc; ++r) {
        unsigned long long start = 0, size = 0;
        if (sscanf(argv[r], "%llx:%llx", &start, &size) != 2 || start > image_size ||
            size > image_size - start) {
            fprintf(stderr, "isa_scan: bad range %s\n", argv[r]);
            return 2;
        }
        const unsigned long long end = start + size;
        int previous_site = -1;
        for (unsigned long long at = start; at < end;) {
            ZydisDecodedInstruction insn;
            ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
            if (!isa_decode(image + at, end - at, &insn, ops)) {
                if (previous_site >= 0) {
                    next_length[previous_site] = 0;
                }
                previous_site = -1;
                ++at;
                continue;
            }
            if ((insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0) {
                for (unsigned i = 0; i < insn.operand_count; ++i) {
                    ZyanU64 target = 0;
                    if (ops[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
                        ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &ops[i], at, &target))) {
                        mark(targets, target, image_size);
                    }
                }
            }
            if (previous_site >= 0) {
                next_length[previous_site] = insn.length;
                next_plain[previous_site] = isa_movable(&insn, ops);
                previous_site = -1;
            }
            Site s;
            if (isa_describe(&insn, ops, at, image_size, &s.d)) {
                s.offset = at;
                if (count == capacity) {
                    capacity = capacity ? capacity * 2 : 64;
                    sites = realloc(sites, capacity * sizeof(Site));
                    next_length = realloc(next_length, capacity * sizeof(unsigned));
                    next_plain = realloc(next_plain, capacity);
                    if (sites == NULL || next_length == NULL || next_plain == NULL) {
                        fprintf(stderr, "isa_scan: out of memory\n");
                        return 1;
                    }
                }
                next_length[count] = 0;
                next_plain[count] = 0;
                mark(site_starts, at, image_size);
                previous_site = (int)count;
                sites[count++] = s;
            }
            at += insn.length;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        Site* s = &sites[i];
        const IsaDecoded* d = &s->d;
        const unsigned long long next = s->offset + d->length;
        s->next_length = next_length[i];
        s->movable = next_plain[i] && s->next_length > 0 && !marked(targets, next, image_size) &&
                     !marked(site_starts, next, image_size);
        printf("site %llu %u %u %u %u %u %u %u %u %u %u %lld %u %u %u\n", s->offset, d->length,
               d->kind, d->size, d->dst, d->src1, d->src2, d->base, d->index, d->scale, d->riprel,
               d->disp, d->refused, s->next_length, s->movable);
    }
    return 0;
}
