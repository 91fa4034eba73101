// The frame of a guest shader, for programs assembled by tools/gcn_asm_fixtures.py (which lets
// them `.include "tests/support/gcn_shader_frame.s"` before their first program).

// A shader begins with s_mov_b32 vcc_hi, N, where N locates the binary information that follows
// its code at byte (N * 2 + 2) * 4; the information holds the code's length and a hash.
.macro shader_begin
code_start:
  s_mov_b32 vcc_hi, (binary_info - code_start) / 8 - 1
.endm

.macro shader_end hash
code_end:
  .p2align 3
binary_info:
  .byte 0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72, 0
  .long (code_end - code_start) << 8
  .long 0
  .quad \hash
.endm
