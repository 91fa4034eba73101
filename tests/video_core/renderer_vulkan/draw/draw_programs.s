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
