#pragma once

/* What the rewrite needs to know of one instruction, decoded with Zydis: shared by the
 * preparer's scanner, which writes rewrite tables, and the runtime, which checks them. */

#include <Zydis/Zydis.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ISA_DECODE_NONE 255

typedef struct {
    unsigned length, kind, size, dst, src1, src2, base, index, scale, riprel, refused;
    long long disp; /* the target's image offset when riprel is 1 */
} IsaDecoded;

/* Decodes one instruction of 64-bit code; 0 when the bytes are not one. */
int isa_decode(const unsigned char* bytes, unsigned long long available,
               ZydisDecodedInstruction* insn, ZydisDecodedOperand* ops);
/* Fills the site's fields for the instruction at image offset `at`; 0 when it is not one the
 * rewrite knows. */
int isa_describe(const ZydisDecodedInstruction* insn, const ZydisDecodedOperand* ops,
                 unsigned long long at, unsigned long long image_size, IsaDecoded* out);
/* Whether the instruction may run from another address: not relative, not a branch and not
 * itself an instruction the rewrite knows. */
int isa_movable(const ZydisDecodedInstruction* insn, const ZydisDecodedOperand* ops);

#ifdef __cplusplus
}
#endif
