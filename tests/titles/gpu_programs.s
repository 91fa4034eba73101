// GPU programs of the first_frame, texture_update, compute_dispatch and scaled_output titles,
// which copy them into GPU-readable direct memory at 256-byte alignment.

.include "tests/support/gcn_shader_frame.s"

// program: vs_position_param
// Vertex shader. User data: s[0:1] the fetch subroutine, s[4:7] the vertex buffer's V#. Exports
// the position and one parameter.
  shader_begin
  s_swappc_b64 s[2:3], s[0:1]
  exp param0 v8, v9, v10, v11
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
  shader_end 0x7466697273740001

// program: fetch_position_param
// Fetch subroutine: position and parameter from one 32-byte vertex of the V# in s[4:7].
  buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[4:7], 0 idxen offset:16
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[2:3]

// program: ps_colour
// Pixel shader without user data: the interpolated parameter to the first render target.
  shader_begin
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
  shader_end 0x7466697273740002

// program: ps_texture
// Pixel shader. User data: s[0:7] the texture's T#, s[8:11] its S#. Samples the texture at the
// interpolated parameter's x and y into the first render target.
  shader_begin
  s_mov_b32 m0, s12
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
  s_waitcnt vmcnt(0)
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
  shader_end 0x7466697273740003

// program: cs_arith
// Compute shader, 64 threads a group, the group's x in s5. User data: s[0:3] the output V#, s4 a
// key. out[i] = i * i * 3 ^ key for i = group * 64 + thread.
  shader_begin
  s_lshl_b32 s6, s5, 6
  v_add_i32 v1, vcc, s6, v0
  v_mul_lo_i32 v2, v1, v1
  v_mul_lo_i32 v2, v2, 3
  v_xor_b32 v2, s4, v2
  v_lshlrev_b32 v3, 2, v1
  buffer_store_dword v2, v3, s[0:3], 0 offen
  s_endpgm
  shader_end 0x7466697273740004

// program: vs_ui
// vs_position_param under another hash, for draws a title marks as its UI.
  shader_begin
  s_swappc_b64 s[2:3], s[0:1]
  exp param0 v8, v9, v10, v11
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
  shader_end 0x7466697273740005
