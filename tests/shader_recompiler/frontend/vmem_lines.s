// Buffers
buffer_load_format_xy v[4:5], v[0:1], s[4:7], s3 idxen offen offset:12 glc slc
buffer_load_dword v4, v0, s[4:7], 0 offen
buffer_load_sbyte v4, v0, s[4:7], 0 offen
buffer_store_format_x v4, v0, s[4:7], 0 idxen
tbuffer_load_format_x v4, v0, s[4:7], dfmt:0, nfmt:7, 0 idxen
buffer_atomic_smin_x2 v[2:3], v0, s[4:7], 0 idxen
buffer_atomic_add v2, v0, s[4:7], 0 idxen glc
buffer_atomic_inc v2, v0, s[4:7], 0 idxen glc
// Images
image_load v[4:5], v[0:3], s[8:15] dmask:0xa
image_store v4, v[0:3], s[8:15] dmask:0x4
image_sample_c v[4:7], v[8:11], s[8:15], s[16:19] dmask:0xf
image_sample_d_o v[4:7], v[8:11], s[8:15], s[16:19] dmask:0xf
image_sample_cd v[4:7], v[8:11], s[8:15], s[16:19] dmask:0xf
image_gather4 v[4:7], v[8:11], s[8:15], s[16:19] dmask:0x4
// Exports
exp mrt0 v0, v1, v2, v3 done
exp mrt1 v0, v1, v2, v3 done
exp mrt0 v0, off, v1, off compr
exp mrtz v0, off, v1, off compr
exp mrtz v0, v1, v2, v3 done vm
exp pos1 v0, v1, v2, v3 done
exp param2 off, v1, v2, off
exp param0 v0, off, off, off compr
// Interpolation
v_interp_p1_f32 v2, v0, attr3.w
v_interp_p2_f32 v2, v1, attr3.w
v_interp_p2_f32 v2, v20, attr3.w
v_interp_mov_f32 v2, p20, attr3.y
v_interp_mov_f32 v2, p0, attr3.y
// Translation loop
s_mov_b32 s2, s0
s_mov_b32 s2, 0x12345
s_getpc_b64 s[4:5]
