// GPU programs of the geometry_scene title, which copies them into GPU-readable direct memory at
// 256-byte alignment. Its fetch subroutine, the clear's vertex shader and the pixel shader are
// fetch_position_param, vs_position_param and ps_colour of gpu_programs.s.
//
// A vertex in the rings is 8 dwords: the clip-space position, then the colour. The export shader
// writes dword j at byte 4j of its ring item; the geometry shader reads dword j of an input vertex
// at scalar offset 256j; it writes dword j of output vertex k at byte 4 (6j + k), which the copy
// shader reads at byte 384j.

.include "tests/support/gcn_shader_frame.s"

// The 8 dwords of one input vertex, at the byte offset in VGPR \offset, into v[\first..\first+7].
.macro load_input first, offset
  buffer_load_dword v[\first], v[\offset], s[0:3], 0 offen glc slc
  buffer_load_dword v[\first+1], v[\offset], s[0:3], s8 offen glc slc
  buffer_load_dword v[\first+2], v[\offset], s[0:3], s9 offen glc slc
  buffer_load_dword v[\first+3], v[\offset], s[0:3], s10 offen glc slc
  buffer_load_dword v[\first+4], v[\offset], s[0:3], s11 offen glc slc
  buffer_load_dword v[\first+5], v[\offset], s[0:3], s12 offen glc slc
  buffer_load_dword v[\first+6], v[\offset], s[0:3], s13 offen glc slc
  buffer_load_dword v[\first+7], v[\offset], s[0:3], s14 offen glc slc
.endm

// Output vertex \k: position v[\p..\p+3], colour v[\c..\c+3], then emitted.
.macro emit_vertex k, p, c
  buffer_store_dword v[\p], off, s[4:7], 0 offset:(4*\k) glc slc
  buffer_store_dword v[\p+1], off, s[4:7], 0 offset:(24+4*\k) glc slc
  buffer_store_dword v[\p+2], off, s[4:7], 0 offset:(48+4*\k) glc slc
  buffer_store_dword v[\p+3], off, s[4:7], 0 offset:(72+4*\k) glc slc
  buffer_store_dword v[\c], off, s[4:7], 0 offset:(96+4*\k) glc slc
  buffer_store_dword v[\c+1], off, s[4:7], 0 offset:(120+4*\k) glc slc
  buffer_store_dword v[\c+2], off, s[4:7], 0 offset:(144+4*\k) glc slc
  buffer_store_dword v[\c+3], off, s[4:7], 0 offset:(168+4*\k) glc slc
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
.endm

// The moved copy of the input vertex in v[\first..\first+7] into v[\out..\out+7]: x + 1/8,
// y + 1/16, depth 1 - z, red and blue exchanged.
.macro move_vertex out, first
  v_add_f32 v[\out], 0x3e000000, v[\first]
  v_add_f32 v[\out+1], 0x3d800000, v[\first+1]
  v_sub_f32 v[\out+2], 1.0, v[\first+2]
  v_mov_b32 v[\out+3], v[\first+3]
  v_mov_b32 v[\out+4], v[\first+6]
  v_mov_b32 v[\out+5], v[\first+5]
  v_mov_b32 v[\out+6], v[\first+4]
  v_mov_b32 v[\out+7], v[\first+7]
.endm

// program: es_offset
// Export shader. User data: s[0:1] the fetch subroutine, s[4:7] the vertex V#, s[8:11] the frame's
// constants (offset x and y in pixels), s[12:15] the ES-GS ring's V#. The viewport maps 0..2048
// pixels onto clip space.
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
  buffer_store_dword v4, off, s[12:15], 0 offset:0 glc slc
  buffer_store_dword v5, off, s[12:15], 0 offset:4 glc slc
  buffer_store_dword v6, off, s[12:15], 0 offset:8 glc slc
  buffer_store_dword v7, off, s[12:15], 0 offset:12 glc slc
  buffer_store_dword v8, off, s[12:15], 0 offset:16 glc slc
  buffer_store_dword v9, off, s[12:15], 0 offset:20 glc slc
  buffer_store_dword v10, off, s[12:15], 0 offset:24 glc slc
  buffer_store_dword v11, off, s[12:15], 0 offset:28 glc slc
  s_endpgm
  shader_end 0x67656f6d00000001

// program: gs_twice
// Geometry shader over triangles. User data: s[0:3] the ES-GS ring's V#, s[4:7] the GS-VS ring's
// V#. v0, v1 and v3 hold the input vertices' offsets in dwords. Emits the triangle as it came,
// then its moved copy: 6 vertices.
  shader_begin
  v_lshlrev_b32 v12, 2, v0
  v_lshlrev_b32 v13, 2, v1
  v_lshlrev_b32 v14, 2, v3
  s_movk_i32 s8, 0x100
  s_movk_i32 s9, 0x200
  s_movk_i32 s10, 0x300
  s_movk_i32 s11, 0x400
  s_movk_i32 s12, 0x500
  s_movk_i32 s13, 0x600
  s_movk_i32 s14, 0x700
  load_input 16, 12
  load_input 24, 13
  load_input 32, 14
  s_waitcnt vmcnt(0)
  emit_vertex 0, 16, 20
  emit_vertex 1, 24, 28
  emit_vertex 2, 32, 36
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  move_vertex 40, 16
  move_vertex 48, 24
  move_vertex 56, 32
  emit_vertex 3, 40, 44
  emit_vertex 4, 48, 52
  emit_vertex 5, 56, 60
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
  s_endpgm
  shader_end 0x67656f6d00000002

// program: gs_instanced
// Geometry shader over triangles, run twice for each. User data and input vertices as gs_twice;
// v7 is the instance. Instance 0 emits the triangle as it came, instance 1 its moved copy: 3
// vertices each, in the first three of the 6 output slots gs_twice uses.
  shader_begin
  v_lshlrev_b32 v12, 2, v0
  v_lshlrev_b32 v13, 2, v1
  v_lshlrev_b32 v14, 2, v3
  s_movk_i32 s8, 0x100
  s_movk_i32 s9, 0x200
  s_movk_i32 s10, 0x300
  s_movk_i32 s11, 0x400
  s_movk_i32 s12, 0x500
  s_movk_i32 s13, 0x600
  s_movk_i32 s14, 0x700
  load_input 16, 12
  load_input 24, 13
  load_input 32, 14
  s_waitcnt vmcnt(0)
  move_vertex 40, 16
  move_vertex 48, 24
  move_vertex 56, 32
  v_cmp_ne_u32 vcc, 0, v7
  .irp i, 0, 1, 2, 3, 4, 5, 6, 7
  v_cndmask_b32 v[16+\i], v[16+\i], v[40+\i], vcc
  v_cndmask_b32 v[24+\i], v[24+\i], v[48+\i], vcc
  v_cndmask_b32 v[32+\i], v[32+\i], v[56+\i], vcc
  .endr
  emit_vertex 0, 16, 20
  emit_vertex 1, 24, 28
  emit_vertex 2, 32, 36
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
  s_endpgm
  shader_end 0x67656f6d00000004

// program: vs_copy
// Copy shader. User data: s[0:3] the GS-VS ring's V#. Exports the position and the colour of the
// vertex at v0.
  shader_begin
  buffer_load_dword v4, v0, s[0:3], 0 offen offset:0 glc slc
  buffer_load_dword v5, v0, s[0:3], 0 offen offset:384 glc slc
  buffer_load_dword v6, v0, s[0:3], 0 offen offset:768 glc slc
  buffer_load_dword v7, v0, s[0:3], 0 offen offset:1152 glc slc
  buffer_load_dword v8, v0, s[0:3], 0 offen offset:1536 glc slc
  buffer_load_dword v9, v0, s[0:3], 0 offen offset:1920 glc slc
  buffer_load_dword v10, v0, s[0:3], 0 offen offset:2304 glc slc
  buffer_load_dword v11, v0, s[0:3], 0 offen offset:2688 glc slc
  s_waitcnt vmcnt(0)
  exp pos0 v4, v5, v6, v7 done
  exp param0 v8, v9, v10, v11
  s_endpgm
  shader_end 0x67656f6d00000003
