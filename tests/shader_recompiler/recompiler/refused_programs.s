// Guest programs the recompiler refuses, a few words each, and the few it once stopped on or made
// invalid modules of. Words LLVM will not assemble (operands the hardware does not allow) are
// written as .long.

// program: no_end
  v_mov_b32 v1, 0

// program: branch_past_end
  s_branch 100
  s_endpgm

// program: branch_before_start
  s_cbranch_scc0 -5
  s_endpgm

// program: branch_into_literal
  s_cbranch_scc0 1
  s_mov_b32 s0, 0x12345678
  s_endpgm

// program: code_after_endpgm
  s_cbranch_scc0 after
  s_endpgm
after:
  v_mov_b32 v0, 0

// program: cond_branch_at_end
top:
  v_mov_b32 v0, 0
  s_cbranch_scc0 top

// program: readlane_sgpr_source
  .long 0x02010001 // v_readlane_b32 s0, s1, 0
  s_endpgm

// program: export
  exp mrt0 v0, v0, v0, v0 done vm
  s_endpgm

// program: export_reserved_target
  .long 0xF80018AF, 0x00000000 // exp target 10
  s_endpgm

// program: buffer_store_past_sgprs
  .long 0xE0701000, 0x801A0001 // buffer_store_dword v0, v1, s[104:107], 0 offen
  s_endpgm

// program: image_atomic_dec
  image_atomic_dec v0, v1, s[0:7] dmask:0x1 unorm glc
  s_endpgm

// program: ds_read2_b64_past_vgprs
  .long 0xD9DC0100, 0xFE000000 // ds_read2_b64 v[254:257], v0 offset1:1
  s_endpgm

// program: swappc
  s_swappc_b64 s[0:1], s[2:3]
  s_endpgm

// program: debugger_branch
  s_cbranch_cdbgsys_and_user 0
  s_endpgm

// program: interp
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  exp mrt0 v2, v2, v2, v2 done vm
  s_endpgm

// program: interp_past_inputs
  v_interp_p1_f32 v2, v0, attr5.x
  v_interp_p2_f32 v2, v1, attr5.x
  exp mrt0 v2, v2, v2, v2 done vm
  s_endpgm

// program: gs_emit
  s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
  s_endpgm

// program: gs_cut
  s_sendmsg sendmsg(MSG_GS, GS_OP_CUT, 0)
  s_endpgm

// program: endpgm
  s_endpgm

// program: interp_two_ways
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_mov_f32 v3, p0, attr1.x
  exp mrt0 v2, v3, v2, v2 done vm
  s_endpgm

// program: interp_both
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  v_interp_p1_f32 v3, v0, attr1.y
  v_interp_p2_f32 v3, v1, attr1.y
  exp mrt0 v2, v3, v2, v2 done vm
  s_endpgm

// program: ds_add
  v_mov_b32 v0, 0
  ds_add_u32 v0, v1
  s_endpgm

// program: lane_id
  v_mbcnt_lo_u32_b32 v1, -1, 0
  v_mbcnt_hi_u32_b32 v1, -1, v1
  v_cvt_f32_u32 v1, v1
  exp pos0 v1, v1, v1, v1 done
  s_endpgm

// program: barrier
  s_barrier
  v_mov_b32 v1, 1.0
  exp pos0 v1, v1, v1, v1 done
  s_endpgm

// program: cs_barrier
  s_barrier
  s_endpgm

// program: f64_constant
  v_cvt_i32_f64 v5, 1.0
  buffer_store_dword v5, v0, s[4:7], 0 offen
  s_endpgm

// program: position_export
  exp pos0 v0, v0, v0, v0 done
  s_endpgm

// program: division
  v_div_scale_f32 v2, vcc, v1, v1, v0
  v_div_scale_f32 v3, vcc, v0, v1, v0
  v_rcp_f32 v4, v2
  v_fma_f32 v5, -v2, v4, 1.0
  v_fma_f32 v4, v5, v4, v4
  v_mul_f32 v5, v3, v4
  v_div_fmas_f32 v4, v5, v4, v5
  v_div_fixup_f32 v0, v4, v1, v0
  s_endpgm

// program: or_saveexec
  v_cmp_gt_u32 vcc, 4, v0
  s_and_saveexec_b64 s[0:1], vcc
  s_or_saveexec_b64 s[2:3], s[0:1]
  s_endpgm

// program: movrels
  s_movrels_b32 s0, s0
  v_mov_b32 v1, 0
  s_endpgm

// program: join_ends_block
  s_cbranch_scc0 1
  s_cbranch_join s0
  s_endpgm

// program: descriptor_per_lane
  v_mov_b32 v4, 0
loop:
  v_readfirstlane_b32 s4, v0
  v_readfirstlane_b32 s5, v1
  v_readfirstlane_b32 s6, v2
  v_readfirstlane_b32 s7, v3
  v_cmp_eq_u64 s[8:9], s[4:5], v[0:1]
  v_cmp_eq_u64 s[10:11], s[6:7], v[2:3]
  s_and_b64 s[8:9], s[8:9], s[10:11]
  s_and_saveexec_b64 s[8:9], s[8:9]
  buffer_load_dword v5, v4, s[4:7], 0 offen
  s_xor_b64 exec, exec, s[8:9]
  s_cbranch_execnz loop
  s_endpgm

// program: fetch_call
  s_swappc_b64 s[0:1], s[2:3]
  exp pos0 v4, v4, v4, v4 done
  s_endpgm

// program: saveexec_after_endpgm
  s_endpgm
  s_and_saveexec_b64 s[0:1], vcc
  v_mov_b32 v0, 0
  s_endpgm

// program: scc_as_float
  .long 0x060002FD // v_add_f32 v0, scc, v1
  s_endpgm

// program: vccz_as_float
  .long 0x060002FB // v_add_f32 v0, vccz, v1
  s_endpgm

// program: execz_as_float
  .long 0x060002FC // v_add_f32 v0, execz, v1
  s_endpgm
