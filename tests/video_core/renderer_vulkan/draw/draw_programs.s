// Guest programs of the draw tests beside the GPU titles' ones. The tests place each one with
// its binary information behind it.

// program: fetch_two_streams
// Fetch subroutine of vs_position_param: the position from the V# in s[4:7], the parameter from
// the V# in s[8:11].
  buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[8:11], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[2:3]

// program: cs_store_coords
// Compute shader, 8 x 8 threads a group, the group's x and y in s8 and s9. User data: s[0:7]
// the storage image's T#. Texel (x, y) of an integer image becomes (x, y, 7, 255).
  s_mov_b32 vcc_hi, 0x12345
  s_lshl_b32 s10, s8, 3
  s_lshl_b32 s11, s9, 3
  v_add_i32 v2, vcc, s10, v0
  v_add_i32 v3, vcc, s11, v1
  v_mov_b32 v4, v2
  v_mov_b32 v5, v3
  v_mov_b32 v6, 7
  v_mov_b32 v7, 0xff
  image_store v[4:7], v[2:3], s[0:7] dmask:0xf unorm
  s_endpgm

// program: ps_store_colour
// Pixel shader. User data: s[0:7] a storage image's T#. The interpolated parameter to the first
// render target, and texel (63, 31) of the image becomes (1, 0, 1, 0).
  s_mov_b32 m0, s8
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_p1_f32 v4, v0, attr0.z
  v_interp_p2_f32 v4, v1, attr0.z
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  v_mov_b32 v6, 63
  v_mov_b32 v7, 31
  v_mov_b32 v8, 1.0
  v_mov_b32 v9, 0
  v_mov_b32 v10, 1.0
  v_mov_b32 v11, 0
  image_store v[8:11], v[6:7], s[0:7] dmask:0xf unorm
  exp mrt0 v2, v3, v4, v5 done vm
  s_endpgm

// program: ps_compare_depth
// Pixel shader. User data: s[0:7] a depth texture's T#, s[8:11] its S#. The texture at the
// interpolated parameter's x and y compared with 0.5 by the S#'s function, to all four components
// of the first render target.
  s_mov_b32 m0, s12
  v_interp_p1_f32 v3, v0, attr0.x
  v_interp_p2_f32 v3, v1, attr0.x
  v_interp_p1_f32 v4, v0, attr0.y
  v_interp_p2_f32 v4, v1, attr0.y
  v_mov_b32 v2, 0.5
  image_sample_c v5, v[2:4], s[0:7], s[8:11] dmask:0x1
  s_waitcnt vmcnt(0)
  exp mrt0 v5, v5, v5, v5 done vm
  s_endpgm

// program: ps_texture_constant
// Pixel shader. User data: s[0:7] a texture's T#, s[8:11] its S#, s[12:15] a V# of constants.
// The texture at the interpolated parameter's x and y plus the first four constants, to the first
// render target.
  s_mov_b32 m0, s16
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
  s_buffer_load_dwordx4 s[20:23], s[12:15], 0x0
  s_waitcnt vmcnt(0) lgkmcnt(0)
  v_add_f32 v4, s20, v4
  v_add_f32 v5, s21, v5
  v_add_f32 v6, s22, v6
  v_add_f32 v7, s23, v7
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm

// program: vs_scene_constants
// Vertex shader. User data: s[0:1] the fetch subroutine, s[4:7] the vertex buffer's V#, s[8:11]
// a V# of constants. Exports the position and the parameter plus the first constant.
  s_buffer_load_dword s12, s[8:11], 0x0
  s_swappc_b64 s[2:3], s[0:1]
  s_waitcnt lgkmcnt(0)
  v_add_f32 v8, s12, v8
  exp param0 v8, v9, v10, v11
  exp pos0 v4, v5, v6, v7 done
  s_endpgm

// program: ps_scene_targets
// Pixel shader without user data: the interpolated parameter to the first five render targets,
// as a scene pass writes its G-buffer.
  s_mov_b32 m0, s0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_p1_f32 v4, v0, attr0.z
  v_interp_p2_f32 v4, v1, attr0.z
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  exp mrt0 v2, v3, v4, v5 vm
  exp mrt1 v2, v3, v4, v5 vm
  exp mrt2 v2, v3, v4, v5 vm
  exp mrt3 v2, v3, v4, v5 vm
  exp mrt4 v2, v3, v4, v5 done vm
  s_endpgm

// program: ps_four_targets
// Pixel shader without user data: the interpolated parameter to the first four render targets,
// one short of a G-buffer.
  s_mov_b32 m0, s0
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_interp_p1_f32 v4, v0, attr0.z
  v_interp_p2_f32 v4, v1, attr0.z
  v_interp_p1_f32 v5, v0, attr0.w
  v_interp_p2_f32 v5, v1, attr0.w
  exp mrt0 v2, v3, v4, v5 vm
  exp mrt1 v2, v3, v4, v5 vm
  exp mrt2 v2, v3, v4, v5 vm
  exp mrt3 v2, v3, v4, v5 done vm
  s_endpgm
