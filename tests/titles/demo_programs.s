// GPU programs of the demo_scene title, which copies them into GPU-readable direct memory at
// 256-byte alignment. Its pixel shader is ps_texture of gpu_programs.s.

.include "tests/support/gcn_shader_frame.s"

// program: vs_mesh
// Vertex shader. User data: s[0:1] the fetch subroutine, s[4:7] the mesh's vertex V#, s[8:11]
// the draw's constants (offset x, offset y in pixels, depth, animation slot), s[12:15] the
// animation table (16-byte records, x and y in pixels). The viewport maps x and y in 0..2048
// pixels onto clip space by a power of two, so every position stays exact.
  shader_begin
  s_swappc_b64 s[2:3], s[0:1]
  s_buffer_load_dwordx4 s[16:19], s[8:11], 0x0
  s_waitcnt lgkmcnt(0)
  v_mov_b32 v8, s19
  buffer_load_dwordx2 v[9:10], v8, s[12:15], 0 idxen
  s_waitcnt vmcnt(0)
  v_add_f32 v4, s16, v4
  v_add_f32 v5, s17, v5
  v_add_f32 v4, v4, v9
  v_add_f32 v5, v5, v10
  v_mul_f32 v4, 0x3a800000, v4
  v_mul_f32 v5, 0x3a800000, v5
  v_add_f32 v4, -1.0, v4
  v_add_f32 v5, -1.0, v5
  v_mov_b32 v11, s18
  v_mov_b32 v12, 1.0
  exp param0 v6, v7, v12, v12
  exp pos0 v4, v5, v11, v12 done
  s_endpgm
  shader_end 0x64656d6f00000001

// program: fetch_mesh
// Fetch subroutine: x, y in pixels and u, v of one 16-byte vertex of the V# in s[4:7].
  buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[2:3]

// program: cs_animate
// Compute shader, one group of 64 threads. User data: s[0:3] the animation table's V#, s4 the
// frame. Record k: x = ((7k + 3f) & 15) - 8, y = (((7k + 3f) >> 2 & 7) - 4) / 16.
  shader_begin
  s_mul_i32 s6, s4, 3
  v_mul_u32_u24 v1, 7, v0
  v_add_i32 v1, vcc, s6, v1
  v_and_b32 v2, 15, v1
  v_subrev_i32 v2, vcc, 8, v2
  v_cvt_f32_i32 v3, v2
  v_bfe_u32 v2, v1, 2, 3
  v_subrev_i32 v2, vcc, 4, v2
  v_cvt_f32_i32 v4, v2
  v_mul_f32 v4, 0x3d800000, v4
  v_lshlrev_b32 v5, 4, v0
  buffer_store_dwordx2 v[3:4], v5, s[0:3], 0 offen
  s_endpgm
  shader_end 0x64656d6f00000002
