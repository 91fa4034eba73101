// program: ring_map
  s_mov_b32 vcc_hi, 0x1000
  buffer_load_dword v4, v0, s[4:7], 0 offen
  s_movk_i32 s8, 0x100
  buffer_load_dword v5, v0, s[4:7], s8 offen
  s_addk_i32 s8, 0x100
  buffer_load_dword v6, v0, s[4:7], s8 offen offset:4
  s_mov_b32 s9, 0x300
  buffer_load_dword v7, v0, s[4:7], s9 offen
  s_lshl_b32 s10, 1, 10
  buffer_load_dword v8, v0, s[4:7], s10 offen
  s_bfm_b32 s11, 4, 8
  buffer_load_dword v9, v0, s[4:7], s11 offen
  s_mov_b32 s12, 64
  buffer_load_dword v10, v0, s[4:7], s12 offen
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, off, off
  exp param3 v10, v11, off, off
  s_endpgm

// program: movk_addk
  s_mov_b32 vcc_hi, 0x1000
  s_movk_i32 s8, 0x8000
  s_addk_i32 s8, 0x100
  buffer_load_dword v1, v0, s[4:7], s8 offen offset:8
  exp param1 v1, off, off, off

// program: same_offset
  s_mov_b32 vcc_hi, 0x1000
  buffer_load_dword v1, v0, s[4:7], 0 offen offset:12
  buffer_load_dword v2, v0, s[4:7], 0 offen offset:12
  exp param0 v1, off, off, off
  exp param1 v2, off, off, off

// program: positions_only
  s_mov_b32 vcc_hi, 0x1000
  buffer_load_dword v1, v0, s[4:7], 0 offen
  buffer_load_dword v2, v0, s[4:7], 0 offen offset:256
  exp pos0 v1, v2, off, off done
  exp pos1 v1, off, off, off

// program: wrong_start
  s_mov_b32 s0, 0x1000

// program: shift_of_register
  s_mov_b32 vcc_hi, 0x1000
  s_lshl_b32 s10, s1, 10

// program: high_vgpr
  s_mov_b32 vcc_hi, 0x1000
  buffer_load_dword v64, v0, s[4:7], 0 offen

// program: unknown_soffset
  s_mov_b32 vcc_hi, 0x1000
  buffer_load_dword v1, v0, s[4:7], s20 offen

// program: export_high_vgpr
  s_mov_b32 vcc_hi, 0x1000
  exp param0 v70, off, off, off
