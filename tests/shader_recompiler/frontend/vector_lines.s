// Integer and carries: v0, v1, v2 in, v3 out
v_add_i32 v3, vcc, v0, v1
v_add_i32_e64 v3, s[8:9], v0, v1
v_sub_i32 v3, vcc, v0, v1
v_subrev_i32 v3, vcc, v0, v1
v_addc_u32 v3, vcc, v0, v1, vcc
v_addc_u32_e64 v3, s[8:9], v0, v1, s[10:11]
v_subb_u32 v3, vcc, v0, v1, vcc
v_subbrev_u32 v3, vcc, v0, v1, vcc
v_mul_i32_i24 v3, v0, v1
v_mul_u32_u24 v3, v0, v1
v_min_i32 v3, v0, v1
v_max_u32 v3, v0, v1
v_max_i32 v3, v0, v1
v_lshrrev_b32 v3, v0, v1
v_ashr_i32 v3, v0, v1
v_lshlrev_b32 v3, v0, v1
v_xor_b32 v3, v0, v1
v_bfm_b32 v3, v0, v1
v_bcnt_u32_b32_e64 v3, v0, v1
v_ffbh_u32 v3, v0
v_ffbh_i32 v3, v0
v_ffbl_b32 v3, v0
v_mul_hi_u32 v3, v0, v1
v_mul_hi_i32 v3, v0, v1
v_mul_lo_u32 v3, v0, v1
v_lshl_b64 v[4:5], v[0:1], v2
v_ashr_i64 v[4:5], v[0:1], v2
v_cndmask_b32 v3, v0, v1, vcc
v_cndmask_b32_e64 v3, v0, v1, s[8:9]
v_add_f32_e64 v3, -v0, 0
v_movrels_b32 v3, v1
v_movreld_b32 v1, v0
// Three operands
v_bfe_u32 v3, v0, v1, v2
v_bfe_i32 v3, v0, v1, v2
v_bfe_u32 v3, v0, 35, 4
v_bfi_b32 v3, v0, v1, v2
v_alignbit_b32 v3, v0, v1, v2
v_alignbyte_b32 v3, v0, v1, v2
v_sad_u32 v3, v0, v1, v2
v_sad_u32 v3, 0, v1, v2
v_mad_u32_u24 v3, v0, v1, v2
v_mad_i32_i24 v3, v0, v1, v2
v_mad_u64_u32 v[4:5], s[8:9], v0, v1, v[2:3]
v_min3_i32 v3, v0, v1, v2
v_med3_u32 v3, v0, v1, v2
v_min3_f32 v3, v0, v1, v2
v_max3_f32 v3, v0, v1, v2
v_med3_f32 v3, v0, v1, v2
v_cubeid_f32 v3, v0, v1, v2
v_cubesc_f32 v3, v0, v1, v2
v_cubetc_f32 v3, v0, v1, v2
v_cubema_f32 v3, v0, v1, v2
// Float
v_add_f32 v3, v0, v1
v_subrev_f32 v3, v0, v1
v_mul_legacy_f32 v3, v0, v1
v_mac_legacy_f32 v3, v0, v1
v_mad_legacy_f32 v3, v0, v1, v2
v_mac_f32 v3, v0, v1
v_madmk_f32 v3, v0, 0x40400000, v1
v_madak_f32 v3, v0, v1, 0x40400000
v_min_legacy_f32 v3, v0, v1
v_max_legacy_f32 v3, v0, v1
v_rcp_legacy_f32 v3, v0
v_rcp_clamp_f32 v3, v0
v_rcp_f32 v3, v0
v_add_f64 v[4:5], v[0:1], v[2:3]
v_frexp_exp_i32_f64 v3, v[0:1]
// Conversions and packing
v_cvt_i32_f32 v3, v0
v_cvt_u32_f32 v3, v0
v_cvt_flr_i32_f32 v3, v0
v_cvt_rpi_i32_f32 v3, v0
v_cvt_i32_f64 v3, v[0:1]
v_cvt_f32_ubyte2 v3, v0
v_cvt_off_f32_i4 v3, 8
v_cvt_off_f32_i4 v3, 0x1f
v_cvt_off_f32_i4 v3, v0
v_cvt_pk_u8_f32 v3, v0, v1, v2
v_cvt_pk_u16_u32 v3, v0, v1
v_cvt_f16_f32 v3, v0
// Lane operations and unknowns
v_readfirstlane_b32 s3, v0
v_readlane_b32 s3, v0, s2
v_writelane_b32 v3, s2, 1
v_mul_hi_i32_i24 v3, v0, v1
v_nop
// Data share: v0 address, v1 v2 data, v4 destination
ds_write2_b32 v0, v1, v2 offset0:1 offset1:3
ds_write2st64_b64 v0, v[1:2], v[2:3] offset0:1
ds_write_b16 v0, v1 offset:6
ds_read2_b64 v[4:7], v0 offset0:1 offset1:2
ds_read_u16 v4, v0 offset:6
ds_read_b32 v4, v0 offset:256
ds_write_b32 v0, v1 offset:256
ds_write_b32 v0, v1 offset:4
ds_add_u32 v0, v1
ds_add_rtn_u32 v4, v0, v1 offset:8
ds_inc_u32 v0, v1
ds_dec_u32 v0, v1
ds_min_rtn_u32 v4, v0, v1 gds
ds_cmpst_rtn_b32 v4, v0, v1, v2
ds_add_u64 v0, v[1:2]
ds_swizzle_b32 v4, v0 offset:0x8055
ds_swizzle_b32 v4, v0 offset:0x80e4
ds_swizzle_b32 v4, v0 offset:0x041f
ds_swizzle_b32 v4, v0 offset:0x0000
ds_append v4 offset:8
ds_consume v4
ds_rsub_u32 v0, v1
