// Guest programs of the pipeline tests. User data: s[0:1] table address, s[4:7] output V#.

// program: sum_table
// out[i] = the sum of in_k[i] over the 31 input V#s k of the table that s[0:1] points to.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  v_mov_b32 v3, 0
  s_load_dwordx4 s[8:11], s[0:1], 0x0
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x8
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0xc
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x10
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x14
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x18
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x1c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x20
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x24
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x28
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x2c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x30
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x34
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x38
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x3c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x40
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x44
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x48
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x4c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x50
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x54
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x58
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x5c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x60
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x64
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x68
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x6c
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x70
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x74
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  s_load_dwordx4 s[8:11], s[0:1], 0x78
  s_waitcnt lgkmcnt(0)
  buffer_load_dword v2, v1, s[8:11], 0 offen
  s_waitcnt vmcnt(0)
  v_add_i32 v3, vcc, v3, v2
  buffer_store_dword v3, v1, s[4:7], 0 offen
  s_endpgm

// program: vs_records
// A vertex program whose position is record i of the 16-byte-record V# in s[4:7].
  s_mov_b32 vcc_hi, 0x12345
  buffer_load_dwordx4 v[4:7], v0, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  exp param0 v4, v5, v6, v7
  exp pos0 v4, v5, v6, v7 done
  s_endpgm

// program: fetch_table
// fetch_two's loads from the V# at the start of the table that s[2:3] points to.
  s_load_dwordx4 s[12:15], s[2:3], 0x0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[12:15], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen offset:16
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]

// program: ps_constant
// Exports the first four words of the buffer whose V# is in s[4:7] to the first render target.
  s_mov_b32 vcc_hi, 0x12345
  s_buffer_load_dwordx4 s[8:11], s[4:7], 0x0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v2, s8
  v_mov_b32 v3, s9
  v_mov_b32 v4, s10
  v_mov_b32 v5, s11
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
