// GPU programs of the rasterizer draw benchmark: a vertex stage reading two constant buffers and
// a pixel stage sampling four textures.

// A shader begins with s_mov_b32 vcc_hi, N, where N locates the binary information that follows
// its code at byte (N * 2 + 2) * 4; the information holds the code's length and a hash.
.macro shader_begin
code_start:
  s_mov_b32 vcc_hi, (binary_info - code_start) / 8 - 1
.endm

.macro shader_end hash
code_end:
  .p2align 3
binary_info:
  .byte 0x4F, 0x72, 0x62, 0x53, 0x68, 0x64, 0x72, 0
  .long (code_end - code_start) << 8
  .long 0
  .quad \hash
.endm

// program: vs_constants
// Vertex shader. User data: s[0:1] the fetch subroutine, s[4:7] the vertex buffer's V#, s[8:11]
// and s[12:15] the V#s of two constant buffers. Offsets the position by the first constant and
// scales the parameter by the second.
  shader_begin
  s_swappc_b64 s[2:3], s[0:1]
  s_buffer_load_dwordx4 s[16:19], s[8:11], 0x0
  s_buffer_load_dwordx4 s[20:23], s[12:15], 0x0
  s_waitcnt lgkmcnt(0)
  v_add_f32 v4, s16, v4
  v_add_f32 v5, s17, v5
  v_mul_f32 v8, s20, v8
  v_mul_f32 v9, s21, v9
  v_mul_f32 v10, s22, v10
  v_mul_f32 v11, s23, v11
  exp param0 v8, v9, v10, v11
  exp pos0 v4, v5, v6, v7 done
  s_endpgm
  shader_end 0x6472617762000001

// program: fetch_position_param
// Fetch subroutine: position and parameter from one 32-byte vertex of the V# in s[4:7].
  buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
  buffer_load_format_xyzw v[8:11], v0, s[4:7], 0 idxen offset:16
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[2:3]

// program: ps_four_textures
// Pixel shader. User data: s[0:1] a table of four T# and S# pairs (12 dwords each). Adds the
// four textures sampled at the interpolated parameter's x and y.
  shader_begin
  s_mov_b32 m0, s2
  s_load_dwordx8 s[4:11], s[0:1], 0x0
  s_load_dwordx4 s[12:15], s[0:1], 0x8
  s_load_dwordx8 s[16:23], s[0:1], 0xc
  s_load_dwordx4 s[24:27], s[0:1], 0x14
  s_load_dwordx8 s[28:35], s[0:1], 0x18
  s_load_dwordx4 s[36:39], s[0:1], 0x20
  s_load_dwordx8 s[40:47], s[0:1], 0x24
  s_load_dwordx4 s[48:51], s[0:1], 0x2c
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr0.y
  v_interp_p2_f32 v3, v1, attr0.y
  s_waitcnt lgkmcnt(0)
  image_sample v[4:7], v[2:3], s[4:11], s[12:15] dmask:0xf
  image_sample v[8:11], v[2:3], s[16:23], s[24:27] dmask:0xf
  image_sample v[12:15], v[2:3], s[28:35], s[36:39] dmask:0xf
  image_sample v[16:19], v[2:3], s[40:47], s[48:51] dmask:0xf
  s_waitcnt vmcnt(0)
  v_add_f32 v4, v4, v8
  v_add_f32 v5, v5, v9
  v_add_f32 v6, v6, v10
  v_add_f32 v7, v7, v11
  v_add_f32 v4, v4, v12
  v_add_f32 v5, v5, v13
  v_add_f32 v6, v6, v14
  v_add_f32 v7, v7, v15
  v_add_f32 v4, v4, v16
  v_add_f32 v5, v5, v17
  v_add_f32 v6, v6, v18
  v_add_f32 v7, v7, v19
  exp mrt0 v4, v5, v6, v7 done vm
  s_endpgm
  shader_end 0x6472617762000002
