s_rfe_b64 s[0:1]
s_cbranch_join s0
s_sethalt 1
s_ttracedata
s_dcache_inv
s_trap 2
s_icache_inv
s_setprio 1
s_sleep 1
s_setreg_b32 hwreg(HW_REG_MODE), s0
s_getreg_b32 s0, hwreg(HW_REG_MODE)
v_movrels_b32 v0, v1
v_movreld_b32 v0, v1
v_movrelsd_b32 v0, v1
v_qsad_pk_u16_u8 v[0:1], v[2:3], v4, v[6:7]
v_mqsad_u32_u8 v[0:3], v[4:5], v6, v[8:11]
v_trig_preop_f64 v[0:1], v[2:3], v4
v_div_fixup_f64 v[0:1], v[2:3], v[4:5], v[6:7]
v_div_scale_f64 v[0:1], vcc, v[2:3], v[4:5], v[6:7]
v_ldexp_f64 v[0:1], v[2:3], v4
v_frexp_mant_f64 v[0:1], v[2:3]
v_log_clamp_f32 v0, v1
v_rcp_clamp_f64 v[0:1], v[2:3]
v_cvt_pkaccum_u8_f32 v0, v1, v2
v_mad_legacy_f32 v0, v1, v2, v3
v_sad_hi_u8 v0, v1, v2, v3
v_msad_u8 v0, v1, v2, v3
v_cvt_pknorm_i16_f32 v0, v1, v2
v_cvt_pk_u16_u32 v0, v1, v2
ds_gws_init v0 gds
ds_gws_barrier v0 gds
ds_ordered_count v0, v1 gds
ds_wrap_rtn_b32 v0, v1, v2, v3
ds_condxchg32_rtn_b64 v[0:1], v2, v[4:5]
buffer_wbinvl1
buffer_wbinvl1_vol
buffer_atomic_fcmpswap v[0:1], v2, s[0:3], 0 offen
image_gather4_c_b_cl v[0:3], v[4:11], s[8:15], s[16:19] dmask:0x1
image_sample_cd v[0:3], v[4:11], s[8:15], s[16:19] dmask:0xf
