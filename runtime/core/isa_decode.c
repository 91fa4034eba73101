/*
 * Turns x86-64 machine code into the short site description the rewrite works with. Decoding comes
 * first: isa_decode fills the Zydis instruction and operand array, and that same pair then goes to
 * isa_describe or isa_movable, which never look at the bytes themselves. Both rest on one
 * classification that gives zero for an instruction the rewrite does not know, so an instruction
 * that can be described is never also movable. Nothing is kept between calls.
 */
#include "runtime/core/isa_decode.h"

#include <string.h>

/* Only numbers 0 to 15 pass, since a site has no way to name a higher register; an absent register
   gives the same ISA_DECODE_NONE, so the caller has to know which case it asked about. */
static unsigned register_number(ZydisRegister reg) {
    if (reg == ZYDIS_REGISTER_NONE) {
        return ISA_DECODE_NONE;
    }
    const ZyanI8 id = ZydisRegisterGetId(reg);
    return id >= 0 && id <= 15 ? (unsigned)id : ISA_DECODE_NONE;
}

/* The numbers are shared with isa_emulate, which switches on them, so both must change together.
   The instruction-set test matters where a mnemonic has several encodings: the EVEX forms of
   vcvtph2ps and vcvtps2ph give 0 here. For movbe the first operand decides: memory there makes it
   a store (2), otherwise a load (1). */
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

/* Such an instruction reaches its target by distance from its own address, so a copy run elsewhere
   would reach a different place. */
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

/* The operand array must have room for ZYDIS_MAX_OPERAND_COUNT entries, because the full decode
   fills in hidden operands too. */
int isa_decode(const unsigned char* bytes, unsigned long long available,
               ZydisDecodedInstruction* insn, ZydisDecodedOperand* ops) {
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, bytes, available, insn, ops));
}

int isa_movable(const ZydisDecodedInstruction* insn, const ZydisDecodedOperand* ops) {
    return !is_branch(insn) && !is_rip_relative(insn, ops) && kind_of(insn, ops) == 0;
}

/* Returning 1 only means the kind is known; the caller must also look at refused, which marks a
   form the site fields cannot express. On 0 the register fields are left at zero, which reads as
   register 0 and not as ISA_DECODE_NONE. */
int isa_describe(const ZydisDecodedInstruction* insn, const ZydisDecodedOperand* ops,
                 unsigned long long at, unsigned long long image_size, IsaDecoded* s) {
    memset(s, 0, sizeof(*s));
    s->kind = kind_of(insn, ops);
    if (s->kind == 0) {
        return 0;
    }
    s->length = insn->length;
    s->size = s->kind >= 10 ? 0 : insn->operand_width;
    s->dst = s->src1 = s->src2 = s->base = s->index = ISA_DECODE_NONE;
    unsigned* slots[3] = {&s->dst, &s->src1, &s->src2};
    unsigned explicit_count = 0;
    for (unsigned i = 0; i < insn->operand_count && explicit_count < 3; ++i) {
        const ZydisDecodedOperand* op = &ops[i];
        /* Hidden operands such as the flags register would otherwise take a slot and shift the
           sources. */
        if (op->visibility != ZYDIS_OPERAND_VISIBILITY_EXPLICIT) {
            continue;
        }
        unsigned* slot = slots[explicit_count++];
        if (op->type == ZYDIS_OPERAND_TYPE_REGISTER) {
            *slot = register_number(op->reg.value);
            if (*slot == ISA_DECODE_NONE) {
                s->refused = 1;
            }
        } else if (op->type == ZYDIS_OPERAND_TYPE_MEMORY) {
            *slot = ISA_DECODE_NONE;
            /* The address is later rebuilt from base, index and displacement alone, so an FS or GS
               base would be lost and a 32-bit address would not be cut to its width. */
            if (op->mem.segment == ZYDIS_REGISTER_FS || op->mem.segment == ZYDIS_REGISTER_GS ||
                insn->address_width != 64) {
                s->refused = 1;
            }
            if (op->mem.base == ZYDIS_REGISTER_RIP) {
                s->riprel = 1;
                /* The displacement counts from the end of the instruction: at 0x1000 with length 5
                   and displacement 0x20 the target is 0x1025. */
                s->disp = (long long)(at + insn->length) + op->mem.disp.value;
                if (s->disp < 0 || (unsigned long long)s->disp >= image_size) {
                    s->refused = 1;
                }
            } else {
                s->base = register_number(op->mem.base);
                s->disp = op->mem.disp.value;
            }
            s->index = register_number(op->mem.index);
            s->scale = s->index == ISA_DECODE_NONE ? 0 : op->mem.scale;
        }
    }
    /* blsi, blsmsk and blsr: destination in VEX.vvvv, source in r/m (no third operand). */
    if (s->kind >= 7 && s->kind <= 9) {
        s->src2 = ISA_DECODE_NONE;
    }
    if (s->kind >= 10) {
        s->src2 = ISA_DECODE_NONE;
    }
    if (s->kind < 10 && s->size != 16 && s->size != 32 && s->size != 64) {
        s->refused = 1;
    }
    return 1;
}
