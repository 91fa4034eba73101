// GPU programs of the draw_forms title, which copies them into GPU-readable direct memory at
// 256-byte alignment. Its pixel shader is ps_colour of gpu_programs.s.

.include "tests/support/gcn_shader_frame.s"

// program: vs_instanced
// Vertex shader, v3 the instance. User data: s[0:3] the V# of 32-byte vertices (a clip-space
// position, then a colour), s4 the base vertex, s5 the first instance, which an indirect draw
// writes. Reads vertex v0 + s4 and moves it (v3 + s5) / 32 right; exports the position and the
// colour.
  shader_begin
  v_add_i32 v0, vcc, s4, v0
  buffer_load_format_xyzw v[4:7], v0, s[0:3], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[0:3], 0 idxen offset:16
  v_add_i32 v3, vcc, s5, v3
  v_cvt_f32_u32 v3, v3
  v_mul_f32 v3, 0x3d000000, v3
  s_waitcnt vmcnt(0)
  v_add_f32 v4, v4, v3
  exp param0 v8, v9, v10, v11
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
  shader_end 0x6472617700000001

// program: cs_copy
// Compute shader, 48 threads a group (a bar's six vertices), the group's x in s8. User data:
// s[0:3] the source V#, s[4:7] the destination V#. out[i] = in[i] for i = group * 48 + thread.
  shader_begin
  s_mul_i32 s9, s8, 48
  v_add_i32 v1, vcc, s9, v0
  v_lshlrev_b32 v1, 2, v1
  buffer_load_dword v2, v1, s[0:3], 0 offen
  s_waitcnt vmcnt(0)
  buffer_store_dword v2, v1, s[4:7], 0 offen
  s_endpgm
  shader_end 0x6472617700000002
