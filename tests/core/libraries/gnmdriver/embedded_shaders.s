// The built-in shaders' instructions after their two-dword header (s_mov_b32 vcc_hi, which
// LLVM encodes with an inline constant).

// program: pixel0
  v_mov_b32 v0, 0
  v_cvt_pkrtz_f16_f32 v0, v0, v0
  s_nop 0
  exp mrt0 v0, v0, v0, v0 done compr vm
  s_endpgm

// program: pixel1
  v_mov_b32 v2, 0
  exp mrt0 v2, v2, off, off done vm
  s_endpgm

// program: vertex0
  v_and_b32 v1, 1, v0
  v_lshlrev_b32 v1, 1, v1
  v_and_b32 v0, -2, v0
  v_add_i32 v1, vcc, -1, v1
  v_add_i32 v0, vcc, -1, v0
  v_cvt_f32_i32 v1, v1
  v_cvt_f32_i32 v0, v0
  v_mov_b32 v2, 0
  v_mov_b32 v3, 1.0
  exp pos0 v1, v0, v2, v3 done
  exp param0 v3, v3, v3, v3
  s_endpgm
