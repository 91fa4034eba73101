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

// program: fetch_packed_colour
// Position from the V# in s[4:7], colour from offset 16 of the same vertex through the V# in
// s[12:15].
  buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[12:15], 0 idxen offset:16
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]

// program: ps_refused
// Exports a position, which only the vertex stage does: the recompiler refuses it.
  s_mov_b32 vcc_hi, 0x12345
  exp pos0 v0, v0, v0, v0 done
  s_endpgm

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

// program: single_lane
// Inputs a, b, c, d at in[i], in[64 + i], in[128 + i], in[192 + i]; the double (d:c).
// Results at out[k * 64 + i], k in the order of the stores (see the test's table).
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  v_add_i32 v10, vcc, 0x1000, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  buffer_load_dword v3, v1, s[0:3], 0 offen offset:256
  buffer_load_dword v4, v1, s[0:3], 0 offen offset:512
  buffer_load_dword v5, v1, s[0:3], 0 offen offset:768
  s_waitcnt vmcnt(0)
  v_cvt_pkrtz_f16_f32 v7, v2, v3
  buffer_store_dword v7, v1, s[4:7], 0 offen
  s_movk_i32 s12, 0x207
  v_cmp_class_f32_e64 s[10:11], v2, s12
  v_cndmask_b32_e64 v7, 0, 1, s[10:11]
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:256
  s_movk_i32 s12, 0x60
  v_cmp_class_f32_e64 s[10:11], v2, s12
  v_cndmask_b32_e64 v7, 0, 1, s[10:11]
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:512
  v_cmp_class_f32_e64 s[10:11], v2, 60
  v_cndmask_b32_e64 v7, 0, 1, s[10:11]
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:768
  v_and_b32 v6, 0x3ff, v3
  v_cmp_class_f32 vcc, v2, v6
  v_cndmask_b32 v7, 0, 1, vcc
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:1024
  v_cmp_class_f64_e64 s[10:11], v[4:5], v6
  v_cndmask_b32_e64 v7, 0, 1, s[10:11]
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:1280
  s_mov_b64 s[20:21], exec
  v_mov_b32 v7, 0
  v_cmpx_class_f32 vcc, v2, v6
  v_mov_b32 v7, 1
  s_mov_b64 exec, s[20:21]
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:1536
  v_frexp_exp_i32_f32 v7, v2
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:1792
  v_frexp_mant_f32 v7, v2
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:2048
  v_fract_f32 v7, v2
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:2304
  v_frexp_exp_i32_f64 v7, v[4:5]
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:2560
  v_frexp_mant_f64 v[8:9], v[4:5]
  buffer_store_dword v8, v1, s[4:7], 0 offen offset:2816
  buffer_store_dword v9, v1, s[4:7], 0 offen offset:3072
  v_fract_f64 v[8:9], v[4:5]
  buffer_store_dword v8, v1, s[4:7], 0 offen offset:3328
  buffer_store_dword v9, v1, s[4:7], 0 offen offset:3584
  v_cvt_off_f32_i4 v7, v3
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:3840
  s_mov_b64 s[14:15], 0
  s_bitset1_b64 s[14:15], 33
  s_bitset1_b64 s[14:15], 1
  s_mov_b64 s[16:17], -1
  s_bitset0_b64 s[16:17], 63
  s_bitset0_b64 s[16:17], 2
  v_mov_b32 v7, s14
  buffer_store_dword v7, v10, s[4:7], 0 offen
  v_mov_b32 v7, s15
  buffer_store_dword v7, v10, s[4:7], 0 offen offset:256
  v_mov_b32 v7, s16
  buffer_store_dword v7, v10, s[4:7], 0 offen offset:512
  v_mov_b32 v7, s17
  buffer_store_dword v7, v10, s[4:7], 0 offen offset:768
  s_endpgm

// program: lanes
// Cross-lane operations inside an EXEC region: s8 = 1 runs every lane, s8 = 0 the lanes whose
// in[i] has bit 8 set. Results at out[k * N + i] for workgroup size N, k in store order.
  s_mov_b32 vcc_hi, 0x12345
  s_lshl_b32 s9, s9, 2
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  s_mov_b32 s10, 0
  s_mov_b32 s12, 0
  s_mov_b64 s[14:15], 0
  s_mov_b32 s16, 0
  s_mov_b32 s17, 0
  s_movk_i32 s13, 45
  v_mov_b32 v10, -1
  v_mov_b32 v11, -1
  v_mov_b32 v12, -1
  v_mov_b32 v13, -1
  v_mov_b32 v14, -1
  v_mov_b32 v15, -1
  v_mov_b32 v16, 0x5555
  v_mov_b32 v23, -1
  v_mov_b32 v24, -1
  v_lshrrev_b32 v3, 8, v2
  v_or_b32 v3, s8, v3
  v_and_b32 v3, 1, v3
  v_cmp_ne_u32 vcc, 0, v3
  s_and_saveexec_b64 s[30:31], vcc
  s_cbranch_execz done
  v_readfirstlane_b32 s10, v2
  v_and_b32 v4, 63, v2
  v_readfirstlane_b32 s11, v4
  v_readlane_b32 s12, v2, s11
  v_writelane_b32 v16, s12, 37
  v_writelane_b32 v16, s10, 5
  v_writelane_b32 v16, 7, s13
  ds_swizzle_b32 v10, v2 offset:0x80b1
  ds_swizzle_b32 v11, v2 offset:0x41f
  ds_swizzle_b32 v12, v2 offset:0x401f
  ds_swizzle_b32 v13, v2 offset:0xa0
  ds_swizzle_b32 v14, v2 offset:0x80aa
  ds_swizzle_b32 v23, v2 offset:0x201f
  ds_swizzle_b32 v24, v2 offset:0x70
  v_and_b32 v7, 1, v2
  v_cmp_ne_u32 s[14:15], 0, v7
  s_bcnt1_i32_b64 s16, s[14:15]
  s_ff1_i32_b64 s17, s[14:15]
  v_mbcnt_lo_u32_b32 v15, s14, 0
  v_mbcnt_hi_u32_b32 v15, s15, v15
done:
  s_or_b64 exec, exec, s[30:31]
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v17, s10
  v_mov_b32 v18, s12
  v_mov_b32 v19, s14
  v_mov_b32 v20, s15
  v_mov_b32 v21, s16
  v_mov_b32 v22, s17
  buffer_store_dword v10, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v11, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v12, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v13, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v14, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v15, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v16, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v17, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v18, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v19, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v20, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v21, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v22, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v23, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v24, v1, s[4:7], 0 offen
  s_endpgm

// program: lane_loop
// Each lane loops (in[i] & 3) + 1 times; every pass adds the wave's first active lane's input
// to v10 and the count of active lanes with an odd input to v11. s9 = workgroup size.
  s_mov_b32 vcc_hi, 0x12345
  s_lshl_b32 s9, s9, 2
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v9, 3, v2
  v_and_b32 v7, 1, v2
  v_mov_b32 v10, 0
  v_mov_b32 v11, 0
  s_mov_b64 s[30:31], exec
loop:
  v_readfirstlane_b32 s10, v2
  v_add_i32 v10, vcc, s10, v10
  v_cmp_ne_u32 s[14:15], 0, v7
  s_bcnt1_i32_b64 s16, s[14:15]
  v_add_i32 v11, vcc, s16, v11
  v_add_i32 v9, vcc, -1, v9
  v_cmp_lt_i32 vcc, -1, v9
  s_and_b64 exec, exec, vcc
  s_cbranch_execnz loop
  s_mov_b64 exec, s[30:31]
  buffer_store_dword v10, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v11, v1, s[4:7], 0 offen
  s_endpgm

// program: append
// Lanes with an odd input append it to a list: out[0] counts entries, out[1 + n] holds them.
// One lane per wave reserves the wave's slots with an atomic add; the others take their rank.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v7, 1, v2
  v_cmp_ne_u32 vcc, 0, v7
  s_and_saveexec_b64 s[30:31], vcc
  s_cbranch_execz end
  v_mbcnt_lo_u32_b32 v3, exec_lo, 0
  v_mbcnt_hi_u32_b32 v3, exec_hi, v3
  s_bcnt1_i32_b64 s10, exec
  v_cmp_eq_u32 vcc, 0, v3
  s_and_saveexec_b64 s[32:33], vcc
  v_mov_b32 v4, s10
  v_mov_b32 v5, 0
  buffer_atomic_add v4, v5, s[4:7], 0 offen glc
  s_waitcnt vmcnt(0)
  s_mov_b64 exec, s[32:33]
  v_readfirstlane_b32 s11, v4
  v_add_i32 v6, vcc, s11, v3
  v_lshlrev_b32 v6, 2, v6
  buffer_store_dword v2, v6, s[4:7], 0 offen offset:4
end:
  s_or_b64 exec, exec, s[30:31]
  s_endpgm

// program: wave_branches
// Branches on EXEC, SCC and VCC that differ between the waves of a workgroup, around
// cross-lane operations and scalar writes. s20 = wave index, s9 = workgroup size. Results at
// out[k * N + i]: s21, s22, v10, s23, s24, v11, v12, s25, and lane i's bit of a shifted
// compare mask.
  s_mov_b32 vcc_hi, 0x12345
  s_lshl_b32 s9, s9, 2
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_lshrrev_b32 v3, 6, v0
  v_readfirstlane_b32 s20, v3
  s_mov_b32 s21, 0
  s_mov_b32 s22, 0
  s_mov_b32 s23, 0
  s_mov_b32 s24, 0
  v_mov_b32 v10, 0
  v_mov_b32 v11, 0
  v_and_b32 v4, 0x100, v2
  v_cmp_ne_u32 vcc, 0, v4
  s_cmp_eq_u32 s20, 1
  s_cselect_b64 s[26:27], 0, -1
  s_and_b64 vcc, vcc, s[26:27]
  s_and_saveexec_b64 s[30:31], vcc
  s_cbranch_execz skip_exec
  s_mov_b32 s21, 1
  v_readfirstlane_b32 s22, v2
  v_mov_b32 v10, s22
skip_exec:
  s_or_b64 exec, exec, s[30:31]
  s_cmp_eq_u32 s20, 2
  s_cbranch_scc1 skip_scc
  v_and_b32 v5, 1, v2
  v_cmp_ne_u32 s[28:29], 0, v5
  s_bcnt1_i32_b64 s23, s[28:29]
  s_add_u32 s23, s23, 100
skip_scc:
  v_and_b32 v6, 0x200, v2
  v_cmp_ne_u32 vcc, 0, v6
  s_cbranch_vccz skip_vcc
  v_readlane_b32 s24, v2, 63
  v_mov_b32 v11, 1
skip_vcc:
  s_mov_b32 s25, 0
  v_mov_b32 v12, 0
wave_loop:
  v_readlane_b32 s26, v2, s25
  v_add_i32 v12, vcc, s26, v12
  s_add_u32 s25, s25, 1
  s_cmp_le_u32 s25, s20
  s_cbranch_scc1 wave_loop
  v_and_b32 v18, 4, v2
  v_cmp_ne_u32 s[36:37], 0, v18
  s_lshl_b64 s[36:37], s[36:37], 1
  v_cndmask_b32 v18, 0, 1, s[36:37]
  v_mov_b32 v13, s21
  v_mov_b32 v14, s22
  v_mov_b32 v15, s23
  v_mov_b32 v16, s24
  v_mov_b32 v17, s25
  buffer_store_dword v13, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v14, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v10, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v15, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v16, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v11, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v12, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v17, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v18, v1, s[4:7], 0 offen
  s_endpgm

// program: lane_moves
// A lane named by an SGPR (s8 = 5), read and written where the guest wave is one host subgroup:
// out[i] = in[i] with lane 5 replaced by 7; out[N + i] = in[3].
  s_mov_b32 vcc_hi, 0x12345
  s_lshl_b32 s9, s9, 2
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  s_sub_u32 s10, s8, 2
  v_readlane_b32 s11, v2, s10
  v_writelane_b32 v2, 7, s8
  v_mov_b32 v3, s11
  buffer_store_dword v2, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v3, v1, s[4:7], 0 offen
  s_endpgm

// program: wave_nesting
// An if/else on EXEC (wave 2 runs only the then side) with a lane read on each side, then an
// outer loop on a wave-uniform count (wave index + 1 passes) around a per-lane loop that counts
// the odd active lanes. Results at out[k * N + i]: v10, s10, s11, v12, v13, s25.
  s_mov_b32 vcc_hi, 0x12345
  s_lshl_b32 s9, s9, 2
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_lshrrev_b32 v3, 6, v0
  v_readfirstlane_b32 s20, v3
  s_mov_b32 s10, 0
  s_mov_b32 s11, 0
  v_mov_b32 v10, 0
  v_and_b32 v4, 0x100, v2
  v_cmp_ne_u32 vcc, 0, v4
  s_cmp_eq_u32 s20, 2
  s_cselect_b64 s[26:27], -1, 0
  s_or_b64 vcc, vcc, s[26:27]
  s_and_saveexec_b64 s[30:31], vcc
  s_xor_b64 s[30:31], exec, s[30:31]
  s_cbranch_execz else_side
  v_readfirstlane_b32 s10, v2
  v_mov_b32 v10, s10
else_side:
  s_mov_b64 s[34:35], exec
  s_mov_b64 exec, s[30:31]
  s_cbranch_execz joined
  v_readfirstlane_b32 s11, v2
  v_mov_b32 v10, s11
joined:
  s_or_b64 exec, s[30:31], s[34:35]
  v_and_b32 v7, 1, v2
  s_mov_b32 s25, 0
  v_mov_b32 v12, 0
  v_mov_b32 v13, 0
outer:
  v_and_b32 v9, 3, v2
  s_mov_b64 s[32:33], exec
inner:
  v_cmp_ne_u32 s[14:15], 0, v7
  s_bcnt1_i32_b64 s16, s[14:15]
  v_add_i32 v12, vcc, s16, v12
  v_add_i32 v9, vcc, -1, v9
  v_cmp_lt_i32 vcc, -1, v9
  s_and_b64 exec, exec, vcc
  s_cbranch_execnz inner
  s_mov_b64 exec, s[32:33]
  v_readlane_b32 s26, v2, s25
  v_add_i32 v13, vcc, s26, v13
  s_add_u32 s25, s25, 1
  s_cmp_le_u32 s25, s20
  s_cbranch_scc1 outer
  v_mov_b32 v14, s10
  v_mov_b32 v15, s11
  v_mov_b32 v16, s25
  buffer_store_dword v10, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v14, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v15, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v12, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v13, v1, s[4:7], 0 offen
  v_add_i32 v1, vcc, s9, v1
  buffer_store_dword v16, v1, s[4:7], 0 offen
  s_endpgm

// program: vcc_branch
// S_CBRANCH_VCCZ tests the whole wave's VCC: out[i] = 1 when any lane of i's wave has bit 9.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mov_b32 v11, 0
  v_and_b32 v6, 0x200, v2
  v_cmp_ne_u32 vcc, 0, v6
  s_cbranch_vccz skip
  v_mov_b32 v11, 1
skip:
  buffer_store_dword v11, v1, s[4:7], 0 offen
  s_endpgm

// program: loop_at_start
// A counted loop from the program's first instruction: s8 counts from 0 to 5, s9 = s9 * 3 + s8
// and v3 = lane * s8 on every pass; out[i] = in[i] * s8 + s9 + v3.
loop:
  s_add_u32 s8, s8, 1
  s_mul_i32 s9, s9, 3
  s_add_u32 s9, s9, s8
  v_mul_lo_i32 v3, v0, s8
  s_cmp_lt_u32 s8, 5
  s_cbranch_scc1 loop
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_mul_lo_i32 v2, v2, s8
  v_add_i32 v2, vcc, s9, v2
  v_add_i32 v2, vcc, v3, v2
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm

// program: crossed_loops
// Three scalar loops whose exits cross: the innermost loop's first exit goes back to the
// outermost head. s8, s9, s10 bound them; out[i] = in[i] + the sum of the inner counts + the
// hash of the path.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  s_mov_b32 s20, 1
  s_mov_b32 s12, 0
outer:
  s_mov_b32 s14, 0
  s_mul_i32 s20, s20, 3
middle:
  s_mov_b32 s15, 0
  s_add_u32 s20, s20, s14
inner:
  s_add_u32 s12, s12, 1
  s_add_u32 s15, s15, 1
  s_mul_i32 s20, s20, 5
  s_add_u32 s20, s20, s12
  v_add_i32 v2, vcc, s15, v2
  s_cmp_lt_u32 s12, s8
  s_cbranch_scc1 outer
  s_cmp_lt_u32 s15, s9
  s_cbranch_scc1 inner
  s_add_u32 s14, s14, 1
  s_cmp_lt_u32 s14, s10
  s_cbranch_scc1 middle
  v_add_i32 v2, vcc, s20, v2
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm

// program: exec_or_join
// A region no branch skips, closed by OR: odd lanes store x at out[64 + i] and make v4 = 3x;
// after the join every lane stores v4 + 1 at out[i] (v4 = x in even lanes).
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_eq_u32 vcc, 1, v3
  v_mov_b32 v4, v2
  s_and_saveexec_b64 s[10:11], vcc
  v_mul_lo_i32 v4, v2, 3
  buffer_store_dword v2, v1, s[4:7], 0 offen offset:256
  s_or_b64 exec, exec, s[10:11]
  v_add_i32 v4, vcc, 1, v4
  buffer_store_dword v4, v1, s[4:7], 0 offen
  s_endpgm

// program: exec_two_ifs
// Two regions in one block: odd lanes store x at out[i], lanes with bit 1 store x + 5 at
// out[64 + i].
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_eq_u32 vcc, 1, v3
  s_and_saveexec_b64 s[10:11], vcc
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_or_b64 exec, exec, s[10:11]
  v_and_b32 v3, 2, v2
  v_cmp_ne_u32 vcc, 0, v3
  s_and_saveexec_b64 s[12:13], vcc
  v_add_i32 v5, vcc, 5, v2
  buffer_store_dword v5, v1, s[4:7], 0 offen offset:256
  s_or_b64 exec, exec, s[12:13]
  s_endpgm

// program: exec_xor_else
// If-else in one block, the else side by XOR and EXEC put back by a move: out[i] = 3x for odd
// x, x + 7 for even x.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v3, 1, v2
  v_cmp_eq_u32 vcc, 1, v3
  s_and_saveexec_b64 s[10:11], vcc
  v_mul_lo_i32 v4, v2, 3
  s_xor_b64 exec, exec, s[10:11]
  v_add_i32 v4, vcc, 7, v2
  s_mov_b64 exec, s[10:11]
  buffer_store_dword v4, v1, s[4:7], 0 offen
  s_endpgm

// program: exec_loop_or_exit
// n = x & 15 passes per lane, which leave one by one and come back by OR at the exit. Each
// pass adds 1 and, in odd passes only (EXEC narrowed by AND, restored by OR, no branch), x:
// out[i] = 0x1000 + the sum. The lanes that left, a mask carried by the loop, are read back in
// the exit block (narrowed code) by each lane's bit: out[64 + i] = 1 + the lane's bit; so is
// the mask of the lanes that made a third pass: out[128 + i] = 1 + its bit.
  s_mov_b32 vcc_hi, 0x12345
  v_lshlrev_b32 v1, 2, v0
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  v_and_b32 v5, 15, v2
  v_mov_b32 v3, 0
  v_mov_b32 v6, 0
  s_mov_b64 s[10:11], 0
  s_mov_b64 s[14:15], 0
  v_cmp_eq_u32 vcc, 0, v5
  s_or_b64 s[10:11], s[10:11], vcc
  s_andn2_b64 exec, exec, vcc
  s_cbranch_execz done
loop:
  v_and_b32 v4, 1, v6
  v_cmp_eq_u32 vcc, 1, v4
  s_mov_b64 s[12:13], exec
  s_and_b64 exec, exec, vcc
  v_add_i32 v3, vcc, v3, v2
  s_or_b64 exec, exec, s[12:13]
  v_add_i32 v3, vcc, 1, v3
  v_add_i32 v6, vcc, 1, v6
  v_cmp_eq_u32 vcc, 3, v6
  s_or_b64 s[14:15], s[14:15], vcc
  v_cmp_eq_u32 vcc, v6, v5
  s_or_b64 s[10:11], s[10:11], vcc
  s_andn2_b64 exec, exec, vcc
  s_cbranch_execnz loop
done:
  s_or_b64 exec, exec, s[10:11]
  v_add_i32 v3, vcc, 0x1000, v3
  buffer_store_dword v3, v1, s[4:7], 0 offen
  v_cndmask_b32 v7, 1, 2, s[10:11]
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:256
  v_cndmask_b32 v7, 1, 2, s[14:15]
  buffer_store_dword v7, v1, s[4:7], 0 offen offset:512
  s_endpgm

// program: ps_constant_pkrtz
// Exports the constant colour (1, 1, 1, 0.5) as two half pairs.
  s_mov_b32 vcc_hi, 0x12345
  v_cvt_pkrtz_f16_f32 v0, 1.0, 1.0
  v_cvt_pkrtz_f16_f32 v1, 1.0, 0.5
  exp mrt0 v0, v0, v1, v1 done compr vm
  s_endpgm

// program: ps_kill_left
// Every pixel first exports grey; the pixels at x >= 8 then lose their EXEC bit, and the final
// export with the valid mask writes white where x < 8 and discards the others.
  s_mov_b32 vcc_hi, 0x12345
  v_mov_b32 v3, 0.5
  exp mrt0 v3, v3, v3, v3
  v_cmpx_gt_f32 vcc, 0x41000000, v2
  v_mov_b32 v3, 1.0
  exp mrt0 v3, v3, v3, v3 done vm
  s_endpgm

// program: barrier_lane_loop
// A loop whose latch, with the barrier, stands above its header, entered by a branch; lanes at
// or above the pass count skip the header's work. Eight passes: out[i] = i * max(0, 7 - i) for
// the local id i.
  v_lshlrev_b32 v1, 2, v0
  v_mov_b32 v2, 0
  s_mov_b32 s8, 0
  s_branch head
latch:
  s_or_b64 exec, exec, s[2:3]
  s_add_u32 s8, s8, 1
  s_barrier
  s_cmp_lt_u32 s8, 8
  s_cbranch_scc0 done
head:
  v_cmp_gt_u32 vcc, s8, v0
  s_and_saveexec_b64 s[2:3], vcc
  s_cbranch_execz latch
  v_add_i32 v2, vcc, v0, v2
  s_branch latch
done:
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm

// program: barrier_break_in_branch
// A loop with a barrier whose break, on the pass count alone, stands inside a branch on the lane
// number: in pass 5 the lanes below 5 reach it, and the whole wave leaves. out[i] = the passes
// 1 to 4 above lane i % 64, max(0, 4 - i % 64).
  v_lshlrev_b32 v1, 2, v0
  v_and_b32 v3, 63, v0
  v_mov_b32 v2, 0
  s_mov_b32 s8, 0
pass:
  s_barrier
  v_cmp_gt_u32 vcc, s8, v3
  s_and_saveexec_b64 s[2:3], vcc
  s_cbranch_execz next
  s_cmp_eq_u32 s8, 5
  s_cbranch_scc1 left
  v_add_i32 v2, vcc, 1, v2
next:
  s_or_b64 exec, exec, s[2:3]
  s_add_u32 s8, s8, 1
  s_cmp_lt_u32 s8, 8
  s_cbranch_scc1 pass
left:
  s_mov_b64 exec, -1
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm

// program: wave_fall_into_join
// A branch on the wave's number whose side not taken falls through into the join, and whose
// taken side, after the program's end, branches back to it: out[i] = 2 in odd waves, else 1.
  v_readfirstlane_b32 s2, v0
  v_lshlrev_b32 v1, 2, v0
  s_bitcmp1_b32 s2, 6
  s_cbranch_scc1 odd
  v_mov_b32 v2, 1
join:
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
odd:
  v_mov_b32 v2, 2
  s_branch join

// program: wave_jump_over
// A branch on the wave's number over the S_BRANCH to the join: out[i] = 2 in odd waves, else 1.
  v_readfirstlane_b32 s2, v0
  v_lshlrev_b32 v1, 2, v0
  v_mov_b32 v2, 1
  s_bitcmp1_b32 s2, 6
  s_cbranch_scc1 odd
  s_branch join
odd:
  v_mov_b32 v2, 2
join:
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm

// program: wave_two_ends
// A branch on the wave's number whose sides end the program each: out[i] = 2 in odd waves,
// else 1.
  v_readfirstlane_b32 s2, v0
  v_lshlrev_b32 v1, 2, v0
  s_bitcmp1_b32 s2, 6
  s_cbranch_scc1 odd
  v_mov_b32 v2, 1
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
odd:
  v_mov_b32 v2, 2
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm

// program: load_format_sharp
// Lane i reads element i through the V# in s[8:11] with its format and selects; out[i] the four
// components.
  s_mov_b32 vcc_hi, 0x12345
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  v_lshlrev_b32 v8, 4, v0
  buffer_store_dwordx4 v[4:7], v8, s[4:7], 0 offen
  s_endpgm

// program: tbuffer_11_11_10
// The same with the instruction's own format, 11_11_10 float.
  s_mov_b32 vcc_hi, 0x12345
  tbuffer_load_format_xyzw v[4:7], v0, s[8:11], dfmt:7, nfmt:7, 0 idxen
  s_waitcnt vmcnt(0)
  v_lshlrev_b32 v8, 4, v0
  buffer_store_dwordx4 v[4:7], v8, s[4:7], 0 offen
  s_endpgm
