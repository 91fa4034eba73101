// Guest programs for the end-to-end suite. User data: s[0:3] input V#, s[4:7] output V#.

// program: arith
// out[i] = in[i] * 3 + 7; out[64 + i] = float(in[i]) * 0.5 + 1.0
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mul_lo_i32 v3, v2, 3
  v_add_i32 v3, vcc, 7, v3
  v_cvt_f32_u32 v4, v2
  v_mad_f32 v4, v4, 0.5, 1.0
  buffer_store_dword v3, v1, s[4:7], 0 offen
  buffer_store_dword v4, v1, s[4:7], 0 offen offset:256
  s_endpgm

// program: loop_break
// Counts n = in[i] down by 3 while n > 10 and stops early at a multiple of 8;
// out[i] = iterations * 1000 + final n.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mov_b32 v3, 0
  s_mov_b64 s[10:11], exec
loop:
  v_cmp_lt_u32 vcc, 10, v2
  s_and_b64 exec, exec, vcc
  s_cbranch_execz done
  v_and_b32 v5, 7, v2
  v_cmp_ne_u32 vcc, 0, v5
  s_and_b64 exec, exec, vcc
  s_cbranch_execz done
  v_subrev_i32 v2, vcc, 3, v2
  v_add_i32 v3, vcc, 1, v3
  s_branch loop
done:
  s_mov_b64 exec, s[10:11]
  v_mul_u32_u24 v3, 0x3e8, v3
  v_add_i32 v3, vcc, v3, v2
  buffer_store_dword v3, v1, s[4:7], 0 offen
  s_endpgm

// program: lds_barrier
// Each lane writes in[i] to LDS; after the barrier lane i reads lane 63 - i's word.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  s_mov_b32 m0, -1
  ds_write_b32 v1, v2
  s_waitcnt lgkmcnt(0)
  s_barrier
  v_sub_i32 v3, vcc, 63, v0
  v_lshlrev_b32 v3, 2, v3
  ds_read_b32 v4, v3
  s_waitcnt lgkmcnt(0)
  buffer_store_dword v4, v1, s[4:7], 0 offen
  s_endpgm

// program: ballot
// 256 invocations; out[i] = low and high words of the ballot of (in[i] & 1) in i's wave.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v2, 1, v2
  v_cmp_ne_u32 s[10:11], 0, v2
  v_mov_b32 v3, s10
  v_mov_b32 v4, s11
  v_lshlrev_b32 v5, 3, v0
  buffer_store_dwordx2 v[3:4], v5, s[4:7], 0 offen
  s_endpgm

// program: texture_sample
// 16 lanes sample the centres of a 4 x 4 texture; s[8:15] T#, the S# read from the table
// that s[0:1] points to.
  s_mov_b32 vcc_hi, 0x12345
  s_load_dwordx4 s[16:19], s[0:1], 0x0
  v_and_b32 v1, 3, v0
  v_lshrrev_b32 v2, 2, v0
  v_cvt_f32_u32 v1, v1
  v_cvt_f32_u32 v2, v2
  v_add_f32 v1, 0.5, v1
  v_add_f32 v2, 0.5, v2
  v_mul_f32 v1, 0.25, v1
  v_mul_f32 v2, 0.25, v2
  s_waitcnt lgkmcnt(0)
  image_sample_lz v[4:7], v[1:2], s[8:15], s[16:19] dmask:0xf
  s_waitcnt vmcnt(0)
  v_lshlrev_b32 v8, 4, v0
  buffer_store_dwordx4 v[4:7], v8, s[4:7], 0 offen
  s_endpgm

// program: vs_main
// Calls the fetch subroutine whose address is in s[10:11]; exports colour and position.
  s_mov_b32 vcc_hi, 0x12345
  s_swappc_b64 s[0:1], s[10:11]
  exp param0 v8, v9, v10, v11
  exp pos0 v4, v5, v6, v7 done
  s_endpgm

// program: fetch_two
// Position and colour from one 32-byte vertex of the V# in s[4:7].
  buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[4:7], 0 idxen offset:16
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]

// program: ps_main
// Interpolates the colour and exports it to the first render target.
  s_mov_b32 vcc_hi, 0x12345
  s_mov_b32 m0, s0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_p1_f32 v4, v0, attr0.z
  v_interp_p2_f32 v4, v1, attr0.z
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm
