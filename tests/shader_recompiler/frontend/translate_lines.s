// Scalar ALU, SOP2
s_add_u32 s2, s0, s1
s_sub_u32 s2, s0, s1
s_add_i32 s2, s0, s1
s_sub_i32 s2, s0, s1
s_addc_u32 s2, s0, s1
s_subb_u32 s2, s0, s1
s_min_i32 s2, s0, s1
s_min_u32 s2, s0, s1
s_max_i32 s2, s0, s1
s_max_u32 s2, s0, s1
s_cselect_b32 s2, s0, s1
s_and_b32 s2, s0, s1
s_andn2_b32 s2, s0, s1
s_nand_b32 s2, s0, s1
s_or_b32 s2, s0, s1
s_xor_b32 s2, s0, s1
s_lshl_b32 s2, s0, s1
s_lshr_b32 s2, s0, s1
s_ashr_i32 s2, s0, s1
s_bfm_b32 s2, s0, s1
s_mul_i32 s2, s0, s1
s_bfe_u32 s2, s0, s1
s_bfe_i32 s2, s0, s1
s_absdiff_i32 s2, s0, s1
// Scalar ALU, SOP1
s_mov_b32 s2, s0
s_not_b32 s2, s0
s_brev_b32 s2, s0
s_bcnt1_i32_b32 s2, s0
s_ff1_i32_b32 s2, s0
s_flbit_i32_b32 s2, s0
s_abs_i32 s2, s0
s_bitset1_b32 s2, s0
s_bitset0_b32 s2, s0
// 64-bit forms: s[0:1] and s[2:3] in, s[4:5] out
s_and_b64 s[4:5], s[0:1], s[2:3]
s_andn2_b64 s[4:5], s[0:1], s[2:3]
s_or_b64 s[4:5], s[0:1], s[2:3]
s_xor_b64 s[4:5], s[0:1], s[2:3]
s_xnor_b64 s[4:5], s[0:1], s[2:3]
s_lshl_b64 s[4:5], s[0:1], s2
s_ashr_i64 s[4:5], s[0:1], s2
s_cselect_b64 s[4:5], s[0:1], s[2:3]
s_mov_b64 s[4:5], s[0:1]
s_not_b64 s[4:5], s[0:1]
s_bcnt1_i32_b64 s4, s[0:1]
s_ff1_i32_b64 s4, s[0:1]
s_flbit_i32_b64 s4, s[0:1]
s_bitset1_b64 s[4:5], s2
s_and_saveexec_b64 s[4:5], s[0:1]
s_orn2_saveexec_b64 s[4:5], s[0:1]
s_mov_b64 exec, s[0:1]
s_mov_b64 s[4:5], exec
s_mov_b64 vcc, s[0:1]
// Missing ones
s_lshr_b64 s[4:5], s[0:1], s2
s_cmov_b32 s2, s0
s_wqm_b64 s[4:5], s[0:1]
// SOPC
s_cmp_eq_u32 s0, s1
s_cmp_lg_i32 s0, s1
s_cmp_gt_i32 s0, s1
s_cmp_ge_u32 s0, s1
s_cmp_lt_i32 s0, s1
s_cmp_le_u32 s0, s1
s_bitcmp1_b32 s0, s1
s_bitcmp0_b32 s0, s1
s_bitcmp1_b64 s[0:1], s2
// SOPK
s_movk_i32 s2, 0x8000
s_cmovk_i32 s2, 0x1234
s_cmpk_eq_i32 s2, 0x8000
s_cmpk_gt_u32 s2, 0x8000
s_cmpk_lt_i32 s2, 0x8000
s_addk_i32 s2, 0x100
s_mulk_i32 s2, 0xfffe
// Flow control and scalar memory
s_getpc_b64 s[4:5]
s_barrier
s_waitcnt lgkmcnt(0)
s_nop 0
s_setprio 1
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_load_dwordx4 s[8:11], s[2:3], 0x3
s_load_dword s8, s[2:3], s6
s_buffer_load_dword s8, s[0:3], s6
s_buffer_load_dword s8, s[0:3], 0x10
s_buffer_load_dword s8, s[0:3], 0x1234
s_memtime s[4:5]
// Vector compares
v_cmp_lt_f32 vcc, v0, v1
v_cmp_nge_f32 vcc, v0, v1
v_cmp_neq_f32 vcc, v0, v1
v_cmp_lg_f32 vcc, v0, v1
v_cmp_u_f32 vcc, v0, v1
v_cmp_eq_f32_e64 s[6:7], v0, v1
v_cmpx_nlg_f32 vcc, v0, v1
v_cmpx_tru_f32 vcc, v0, v1
v_cmp_lt_i32 vcc, v0, v1
v_cmp_lt_u32 vcc, v0, v1
v_cmpx_f_u32 vcc, v0, v1
v_cmp_lt_i64 vcc, v[0:1], v[2:3]
v_cmp_ge_f64 vcc, v[0:1], v[2:3]
v_cmp_nlt_f64 vcc, v[0:1], v[2:3]
v_cmp_class_f32 vcc, v0, v1
v_cmp_class_f32_e64 vcc, v0, 3
v_cmp_class_f32_e64 s[6:7], v0, 0x3c
v_cmpx_eq_f64 vcc, v[0:1], v[2:3]
v_cmp_tru_f32 vcc, v0, v1
