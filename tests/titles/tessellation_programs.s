// GPU programs of the tessellation_scene title, which copies them into GPU-readable direct memory
// at 256-byte alignment. Its fetch subroutine, the clear's vertex shader and the pixel shader are
// fetch_position_param, vs_position_param and ps_colour of gpu_programs.s.
//
// The stages meet in LDS as the tessellation constants lay it out: a control point is 32 bytes
// (the clip-space position, then the colour), the local shader writes its vertex at its place in
// the patch, the hull shader reads the input control points there and writes its output control
// points from the output base (constant 3) on and the patch constants (the bulge and the shade)
// from the patch-constant base (constant 5) on, where the domain shader reads them.

.include "tests/support/gcn_shader_frame.s"

// The tessellation constants both stages read: s17 the output control point stride, s19 the
// output base, s21 the patch-constant base.
.macro tess_constants
  s_buffer_load_dword s17, s[0:3], 0x1
  s_buffer_load_dword s19, s[0:3], 0x3
  s_buffer_load_dword s21, s[0:3], 0x5
.endm

// v[\out] = v[\a] + (v[\b] - v[\a]) * v[\t], through v[\tmp].
.macro lerp out, a, b, t, tmp
  v_sub_f32 v[\tmp], v[\b], v[\a]
  v_mul_f32 v[\tmp], v[\tmp], v[\t]
  v_add_f32 v[\out], v[\a], v[\tmp]
.endm

// program: ls_offset
// Local shader. User data: s[0:1] the fetch subroutine, s[4:7] the vertex V#, s[8:11] the frame's
// constants (offset x and y in pixels). v1 is the vertex's place in its patch. The viewport maps
// 0..2048 pixels onto clip space.
  shader_begin
  s_swappc_b64 s[2:3], s[0:1]
  s_buffer_load_dwordx2 s[16:17], s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v4, s16, v4
  v_add_f32 v5, s17, v5
  v_mul_f32 v4, 0x3a800000, v4
  v_mul_f32 v5, 0x3a800000, v5
  v_add_f32 v4, -1.0, v4
  v_add_f32 v5, -1.0, v5
  v_mul_u32_u24 v1, 32, v1
  ds_write_b64 v1, v[4:5] offset:0
  ds_write_b64 v1, v[6:7] offset:8
  ds_write_b64 v1, v[8:9] offset:16
  ds_write_b64 v1, v[10:11] offset:24
  s_endpgm
  shader_end 0x7465737300000001

// program: hs_levels
// Hull shader, four output control points. User data: s[0:3] the tessellation constants' V#,
// s[4:7] the factor ring's V#, s[8:11] the patch table's V# (8 floats a patch: the outer and
// inner factors, the bulge and the shade); s12 is the factor buffer's base. v0 is the patch, v1
// holds the patch's place in the group (bits 0-7) and the output control point (bits 8-12).
// Copies its input control point to its output control point; writes the patch's factors and
// its constants.
  shader_begin
  s_buffer_load_dword s16, s[0:3], 0x0 // the input control point stride
  tess_constants
  s_waitcnt lgkmcnt(0)
  v_bfe_u32 v2, v1, 0, 8
  v_bfe_u32 v3, v1, 8, 5
  v_mul_u32_u24 v4, 4, v2
  v_add_i32 v4, vcc, v4, v3
  v_mul_u32_u24 v5, s16, v4
  ds_read_b64 v[8:9], v5 offset:0
  ds_read_b64 v[10:11], v5 offset:8
  ds_read_b64 v[12:13], v5 offset:16
  ds_read_b64 v[14:15], v5 offset:24
  v_lshlrev_b32 v6, 5, v0
  buffer_load_dwordx4 v[20:23], v6, s[8:11], 0 offen
  buffer_load_dwordx4 v[24:27], v6, s[8:11], 0 offen offset:16
  v_mul_u32_u24 v5, s17, v4
  v_add_i32 v5, vcc, s19, v5
  s_waitcnt lgkmcnt(0)
  ds_write_b64 v5, v[8:9] offset:0
  ds_write_b64 v5, v[10:11] offset:8
  ds_write_b64 v5, v[12:13] offset:16
  ds_write_b64 v5, v[14:15] offset:24
  s_barrier
  s_waitcnt vmcnt(0)
  v_mul_u32_u24 v7, 24, v2
  buffer_store_dwordx4 v[20:23], v7, s[4:7], s12 offen
  buffer_store_dwordx2 v[24:25], v7, s[4:7], s12 offen offset:16
  v_mul_u32_u24 v9, 16, v2
  v_add_i32 v9, vcc, s21, v9
  ds_write_b64 v9, v[26:27] offset:0
  s_endpgm
  shader_end 0x7465737300000002

// program: ds_quad
// Domain shader over quads. User data: s[0:3] the tessellation constants' V#. v0 and v1 are the
// domain point's u and v, v2 the patch's place in the group. Blends the four control points
// bilinearly, moves y by bulge * u (1 - u) v and scales the colour by the shade.
  shader_begin
  tess_constants
  s_waitcnt lgkmcnt(0)
  v_mul_u32_u24 v4, 4, v2
  v_mul_u32_u24 v4, s17, v4
  v_add_i32 v4, vcc, s19, v4
  v_mad_u32_u24 v5, s17, 1, v4
  v_mad_u32_u24 v6, s17, 2, v4
  v_mad_u32_u24 v7, s17, 3, v4
  // Control point k: x, y, z in v[8k+16..8k+18], red, green, blue in v[8k+20..8k+22].
  ds_read_b64 v[16:17], v4 offset:0
  ds_read_b32 v18, v4 offset:8
  ds_read_b64 v[20:21], v4 offset:16
  ds_read_b32 v22, v4 offset:24
  ds_read_b64 v[24:25], v5 offset:0
  ds_read_b32 v26, v5 offset:8
  ds_read_b64 v[28:29], v5 offset:16
  ds_read_b32 v30, v5 offset:24
  ds_read_b64 v[32:33], v6 offset:0
  ds_read_b32 v34, v6 offset:8
  ds_read_b64 v[36:37], v6 offset:16
  ds_read_b32 v38, v6 offset:24
  ds_read_b64 v[40:41], v7 offset:0
  ds_read_b32 v42, v7 offset:8
  ds_read_b64 v[44:45], v7 offset:16
  ds_read_b32 v46, v7 offset:24
  v_mul_u32_u24 v8, 16, v2
  v_add_i32 v8, vcc, s21, v8
  ds_read_b64 v[48:49], v8 offset:0
  s_waitcnt lgkmcnt(0)
  // Along u between points 0 and 1 (into v[50..55]) and between 3 and 2 (into v[56..61]), then
  // along v.
  lerp 50, 16, 24, 0, 62
  lerp 51, 17, 25, 0, 62
  lerp 52, 18, 26, 0, 62
  lerp 53, 20, 28, 0, 62
  lerp 54, 21, 29, 0, 62
  lerp 55, 22, 30, 0, 62
  lerp 56, 40, 32, 0, 62
  lerp 57, 41, 33, 0, 62
  lerp 58, 42, 34, 0, 62
  lerp 59, 44, 36, 0, 62
  lerp 60, 45, 37, 0, 62
  lerp 61, 46, 38, 0, 62
  lerp 8, 50, 56, 1, 62
  lerp 9, 51, 57, 1, 62
  lerp 10, 52, 58, 1, 62
  lerp 11, 53, 59, 1, 62
  lerp 12, 54, 60, 1, 62
  lerp 13, 55, 61, 1, 62
  v_sub_f32 v14, 1.0, v0
  v_mul_f32 v14, v14, v0
  v_mul_f32 v14, v14, v1
  v_mul_f32 v14, v14, v48
  v_add_f32 v9, v9, v14
  v_mul_f32 v11, v11, v49
  v_mul_f32 v12, v12, v49
  v_mul_f32 v13, v13, v49
  v_mov_b32 v14, 1.0
  exp param0 v11, v12, v13, v14
  exp pos0 v8, v9, v10, v14 done
  s_endpgm
  shader_end 0x7465737300000003
