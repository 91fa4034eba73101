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

#include <Zydis/Zydis.h>

#define NONE 255

typedef struct {
    unsigned long long offset;
    unsigned length, kind, size, dst, src1, src2, base, index, scale, riprel, refused;
    long long disp;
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

static unsigned register_number(ZydisRegister reg) {
    if (reg == ZYDIS_REGISTER_NONE) {
        return NONE;
    }
    const ZyanI8 id = ZydisRegisterGetId(reg);
    return id >= 0 && id <= 15 ? (unsigned)id : NONE;
}

static unsigned kind_of(const ZydisDecodedInstruction* insn, const ZydisDecodedOperand* ops) {
    switch (insn->mnemonic) {
    case ZYDIS_MNEMONIC_MOVBE:
        return ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY ? 2 : 1;
    case ZYDIS_MNEMONIC_LZCNT:
        return insn->meta.isa_set == ZYDIS_ISA_SET_LZCNT ? 3 : 0;
    case ZYDIS_MNEMONIC_TZCNT:
        return insn->meta.isa_set == ZYDIS_ISA_SET_BMI1 ? 4 : 0;
    case ZYDIS_MNEMONIC_ANDN:
        return insn->meta.isa_set == ZYDIS_ISA_SET_BMI1 ? 5 : 0;
    case ZYDIS_MNEMONIC_BEXTR:
        return insn->meta.isa_set == ZYDIS_ISA_SET_BMI1 ? 6 : 0;
    case ZYDIS_MNEMONIC_BLSI:
        return insn->meta.isa_set == ZYDIS_ISA_SET_BMI1 ? 7 : 0;
    case ZYDIS_MNEMONIC_BLSMSK:
        return insn->meta.isa_set == ZYDIS_ISA_SET_BMI1 ? 8 : 0;
    case ZYDIS_MNEMONIC_BLSR:
        return insn->meta.isa_set == ZYDIS_ISA_SET_BMI1 ? 9 : 0;
    case ZYDIS_MNEMONIC_VCVTPH2PS:
        return insn->meta.isa_set == ZYDIS_ISA_SET_F16C ? 10 : 0;
    case ZYDIS_MNEMONIC_VCVTPS2PH:
        return insn->meta.isa_set == ZYDIS_ISA_SET_F16C ? 11 : 0;
    default:
        return 0;
    }
}

static int is_branch(const ZydisDecodedInstruction* insn) {
    switch (insn->meta.category) {
    case ZYDIS_CATEGORY_CALL:
    case ZYDIS_CATEGORY_COND_BR:
    case ZYDIS_CATEGORY_UNCOND_BR:
    case ZYDIS_CATEGORY_RET:
    case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_SYSCALL:
    case ZYDIS_CATEGORY_SYSTEM:
        return 1;
    default:
        return insn->meta.branch_type != ZYDIS_BRANCH_TYPE_NONE;
    }
}

static int is_rip_relative(const ZydisDecodedInstruction* insn, const ZydisDecodedOperand* ops) {
    if ((insn->attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0) {
        return 1;
    }
    for (unsigned i = 0; i < insn->operand_count; ++i) {
        if (ops[i].type == ZYDIS_OPERAND_TYPE_MEMORY && ops[i].mem.base == ZYDIS_REGISTER_RIP) {
            return 1;
        }
    }
    return 0;
}

/* Fills the site's operands; returns 0 when the instruction is not one the rewrite knows. */
static int describe(Site* s, unsigned long long at, const ZydisDecodedInstruction* insn,
                    const ZydisDecodedOperand* ops, unsigned long long image_size) {
    memset(s, 0, sizeof(*s));
    s->kind = kind_of(insn, ops);
    if (s->kind == 0) {
        return 0;
    }
    s->offset = at;
    s->length = insn->length;
    s->size = s->kind >= 10 ? 0 : insn->operand_width;
    s->dst = s->src1 = s->src2 = s->base = s->index = NONE;
    unsigned* slots[3] = {&s->dst, &s->src1, &s->src2};
    unsigned explicit_count = 0;
    for (unsigned i = 0; i < insn->operand_count && explicit_count < 3; ++i) {
        const ZydisDecodedOperand* op = &ops[i];
        if (op->visibility != ZYDIS_OPERAND_VISIBILITY_EXPLICIT) {
            continue;
        }
        unsigned* slot = slots[explicit_count++];
        if (op->type == ZYDIS_OPERAND_TYPE_REGISTER) {
            *slot = register_number(op->reg.value);
            if (*slot == NONE) {
                s->refused = 1;
            }
        } else if (op->type == ZYDIS_OPERAND_TYPE_MEMORY) {
            *slot = NONE;
            if (op->mem.segment == ZYDIS_REGISTER_FS || op->mem.segment == ZYDIS_REGISTER_GS ||
                insn->address_width != 64) {
                s->refused = 1;
            }
            if (op->mem.base == ZYDIS_REGISTER_RIP) {
                s->riprel = 1;
                s->disp = (long long)(at + insn->length) + op->mem.disp.value;
                if (s->disp < 0 || (unsigned long long)s->disp >= image_size) {
                    s->refused = 1;
                }
            } else {
                s->base = register_number(op->mem.base);
                s->disp = op->mem.disp.value;
            }
            s->index = register_number(op->mem.index);
            s->scale = s->index == NONE ? 0 : op->mem.scale;
        }
    }
    /* blsi, blsmsk and blsr: destination in VEX.vvvv, source in r/m (no third operand). */
    if (s->kind >= 7 && s->kind <= 9) {
        s->src2 = NONE;
    }
    if (s->kind >= 10) {
        s->src2 = NONE;
    }
    if (s->kind < 10 && s->size != 16 && s->size != 32 && s->size != 64) {
        s->refused = 1;
    }
    return 1;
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

    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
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
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, image + at, end - at, &insn, ops))) {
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
                next_plain[previous_site] = !is_branch(&insn) && !is_rip_relative(&insn, ops) &&
                                            kind_of(&insn, ops) == 0;
                previous_site = -1;
            }
            Site s;
            if (describe(&s, at, &insn, ops, image_size)) {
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
        const unsigned long long next = s->offset + s->length;
        s->next_length = next_length[i];
        s->movable = next_plain[i] && s->next_length > 0 && !marked(targets, next, image_size) &&
                     !marked(site_starts, next, image_size);
        printf("site %llu %u %u %u %u %u %u %u %u %u %u %lld %u %u %u\n", s->offset, s->length,
               s->kind, s->size, s->dst, s->src1, s->src2, s->base, s->index, s->scale, s->riprel,
               s->disp, s->refused, s->next_length, s->movable);
    }
    return 0;
}
