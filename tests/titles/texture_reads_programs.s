// GPU programs of the texture_reads title, which copies them into GPU-readable direct memory at
// 256-byte alignment. Its vertex shader and fetch subroutine are those of gpu_programs.s.

.include "tests/support/gcn_shader_frame.s"

// program: ps_sample_lod
// Pixel shader. User data: s[0:7] the texture's T#, s[8:11] its S#, s12 a level of detail.
// Samples the texture at the interpolated parameter's x and y at that level into the first
// render target.
  shader_begin
  s_mov_b32 m0, s13
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  v_mov_b32 v4, s12
  image_sample_l v[8:11], v[2:4], s[0:7], s[8:11] dmask:0xf
  s_waitcnt vmcnt(0)
  exp mrt0 v8, v9, v10, v11 done vm
  s_endpgm
  shader_end 0x7465787265616401
