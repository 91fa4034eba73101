// program: straight
  s_mov_b32 s0, 1
  v_mov_b32 v0, 1.0
  s_endpgm

// program: diamond
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 diamond_else
  s_mov_b32 s1, 1
  s_branch diamond_end
diamond_else:
  s_mov_b32 s1, 2
diamond_end:
  s_endpgm

// program: loop_with_break
  s_mov_b32 s0, 0
loop_head:
  s_add_u32 s0, s0, 1
  s_cmp_eq_u32 s0, 10
  s_cbranch_scc1 loop_exit
  v_add_f32 v0, 1.0, v0
  s_branch loop_head
loop_exit:
  s_endpgm

// program: setpc
  s_getpc_b64 s[0:1]
  s_add_u32 s0, s0, 0x44
  s_addc_u32 s1, s1, 0
  s_setpc_b64 s[0:1]
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_nop 0
  s_endpgm

// program: setpc_sub
  s_getpc_b64 s[4:5]
  s_sub_u32 s4, s4, 0x45
  s_subb_u32 s5, s5, 0
  s_setpc_b64 s[4:5]

// program: split_scope
  v_cmp_gt_f32 vcc, v0, v1
  s_and_saveexec_b64 s[2:3], vcc
  v_mov_b32 v2, 1.0
  v_add_f32 v3, v2, v2
  s_mov_b64 exec, s[2:3]
  s_endpgm

// program: empty_scope
  v_cmp_gt_f32 vcc, v0, v1
  s_and_saveexec_b64 s[2:3], vcc
  s_mov_b64 exec, s[2:3]
  v_mov_b32 v2, 1.0
  s_endpgm

// program: cmpx_before_label
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 cmpx_after
  v_cmpx_gt_f32 vcc, v0, v1
cmpx_after:
  s_endpgm

// program: branch_to_next
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 next
  s_cbranch_scc0 next
next:
  s_endpgm

// program: converged
  v_mov_b32 v1, v0
  v_add_f32 v1, 1.0, v1
  v_readfirstlane_b32 s0, v1
  v_cmp_lt_f32 vcc, 0, v1
  v_mul_f32 v2, v1, v1
  v_add_i32 v3, vcc, v1, v2
  s_endpgm

// program: exec_writes
  s_and_saveexec_b64 s[2:3], vcc
  v_mov_b32 v2, 1.0
  s_waitcnt vmcnt(0)
  v_mov_b32 v3, 1.0
  s_add_u32 s5, s5, 1
  v_mov_b32 v4, 1.0
  s_or_b64 exec, exec, s[2:3]
  v_mov_b32 v5, 1.0
  s_and_b64 exec, exec, vcc
  v_mov_b32 v6, 1.0
  s_or_b64 exec, exec, s[2:3]
  v_mov_b32 v7, 1.0
  s_endpgm

// program: exec_across_label
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 skip
  s_and_saveexec_b64 s[2:3], vcc
skip:
  v_mov_b32 v2, 1.0
  s_mov_b64 exec, s[2:3]
  v_mov_b32 v3, 1.0
  s_endpgm
