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
