// Scalar
s_mov_b32 s0, 0x12345678
s_endpgm
s_add_u32 s1, 17, -3
s_cmp_eq_u32 s1, 5
s_movk_i32 s3, 0x8000
s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x1234
s_branch 5
s_getpc_b64 s[0:1]
s_setpc_b64 s[0:1]
s_rfe_b64 s[0:1]
s_incperflevel 1
s_and_saveexec_b64 s[2:3], vcc
s_mov_b64 exec, s[2:3]
s_cbranch_join s0
s_dcache_inv
// Scalar memory
s_load_dwordx4 s[4:7], s[2:3], 0x10
s_buffer_load_dword s4, s[8:11], s2
s_load_dword s4, s[2:3], 0x1234
s_memtime s[0:1]
// Vector ALU
v_add_f32 v1, v2, v3
v_add_f32_e64 v1, -v2, |v3| clamp mul:2
v_add_f32_e64 v0, v44, 22
v_add_f32_e64 v0, -8, 0.5
v_madmk_f32 v1, v2, 0x40000000, v3
v_mov_b32 v1, s5
v_mov_b32 v1, 0x3f800000
v_mov_b32 v1, 0x12345
v_readfirstlane_b32 s3, v1
v_readlane_b32 s3, v1, s2
v_add_i32 v1, vcc, v2, v3
v_add_i32_e64 v1, vcc, v2, v3
v_add_i32_e64 v1, s[4:5], v2, v3
v_addc_u32_e64 v1, s[4:5], v2, v3, s[6:7]
v_mad_u64_u32 v[1:2], s[4:5], v3, v4, v[5:6]
v_mad_i64_i32 v[1:2], s[4:5], v3, v4, v[5:6]
v_cndmask_b32_e64 v1, v2, v3, s[4:5]
v_mad_f32 v1, v2, v3, v4
v_cmp_lt_f32 vcc, v1, v2
v_cmp_lt_f32_e64 s[2:3], v1, v2
v_cmpx_gt_u32 vcc, v1, v2
v_cvt_f32_i32 v1, v2
v_bcnt_u32_b32_e64 v1, v2, 0
v_nop
// Interpolation, data share, memory, export
v_interp_p1_f32 v1, v0, attr3.y
ds_write2_b32 v1, v2, v3 offset0:4 offset1:8
ds_read2st64_b64 v[2:5], v1 offset1:1
ds_read_i8 v1, v2
ds_read_b32 v1, v2 offset:16 gds
ds_add_src2_u32 v1
ds_min_f32 v1, v2
buffer_load_dwordx3 v[1:3], v4, s[8:11], s2 offen offset:12 glc
buffer_load_format_xy v[1:2], v0, s[4:7], 0 idxen
buffer_store_byte v1, off, s[4:7], 0 offset:3
buffer_atomic_add_x2 v[1:2], v3, s[4:7], 0 idxen
tbuffer_load_format_xyz v[1:3], v0, s[4:7], dfmt:13, nfmt:7, 0 idxen offset:4
image_sample_c_lz_o v[1:4], v[2:5], s[8:15], s[16:19] dmask:0xf
image_sample v[1:4], v[2:3], s[8:15], s[16:19] dmask:0xf
image_load v[1:4], v[2:3], s[8:15] dmask:0xf unorm da
image_gather4_c v[1:4], v[2:5], s[8:15], s[16:19] dmask:0x1
exp mrt0 v1, v2, v3, v4 done vm
exp param3 v5, off, off, off
// Operations without a translation
ds_gws_init v0 gds
ds_gws_init v5 offset:16 gds
ds_gws_barrier v0 gds
buffer_wbinvl1
buffer_wbinvl1_vol
