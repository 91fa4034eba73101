// program: straight
s_mov_b32 s0, 1
s_endpgm
