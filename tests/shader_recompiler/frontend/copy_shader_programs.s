// program: minimal
s_mov_b32 vcc_hi, 0x1234
