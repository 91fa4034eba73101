// program: if
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc0 if_end
  s_mov_b32 s1, 7
if_end:
  s_add_u32 s2, s1, 1
  s_endpgm

// program: if_else
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 if_else_else
  s_mov_b32 s1, 1
  s_branch if_else_end
if_else_else:
  s_mov_b32 s1, 2
if_else_end:
  s_add_u32 s2, s1, 10
  s_endpgm

// program: loop
  s_mov_b32 s1, 0
  s_mov_b32 s2, 0
loop_head:
  s_add_u32 s2, s2, 1
  s_add_u32 s1, s1, s2
  s_cmp_lt_u32 s2, s0
  s_cbranch_scc1 loop_head
  s_endpgm

// program: loop_break
  s_mov_b32 s1, 0
  s_mov_b32 s2, 0
break_head:
  s_add_u32 s2, s2, 1
  s_cmp_eq_u32 s2, s3
  s_cbranch_scc1 break_exit
  s_add_u32 s1, s1, s2
  s_cmp_lt_u32 s2, s0
  s_cbranch_scc1 break_head
break_exit:
  s_add_u32 s1, s1, 100
  s_endpgm

// program: nested_break
  s_mov_b32 s1, 0
  s_mov_b32 s5, 0
outer_head:
  s_mov_b32 s6, 0
inner_head:
  s_cmp_eq_u32 s6, s3
  s_cbranch_scc1 inner_exit
  s_add_u32 s1, s1, 1
  s_add_u32 s6, s6, 1
  s_cmp_lt_u32 s6, s4
  s_cbranch_scc1 inner_head
inner_exit:
  s_add_u32 s5, s5, 1
  s_cmp_lt_u32 s5, s0
  s_cbranch_scc1 outer_head
  s_endpgm

// program: crossed_loops
// The innermost loop's first exit goes back to the outermost head, so the middle loop is left
// by a break that follows the innermost loop directly.
  s_mov_b32 s1, 1
  s_mov_b32 s5, 0
crossed_outer:
  s_mov_b32 s6, 0
  s_mul_i32 s1, s1, 3
crossed_middle:
  s_mov_b32 s7, 0
  s_add_u32 s1, s1, s6
crossed_inner:
  s_add_u32 s5, s5, 1
  s_add_u32 s7, s7, 1
  s_mul_i32 s1, s1, 5
  s_add_u32 s1, s1, s5
  s_cmp_lt_u32 s5, s0
  s_cbranch_scc1 crossed_outer
  s_cmp_lt_u32 s7, s3
  s_cbranch_scc1 crossed_inner
  s_add_u32 s6, s6, 1
  s_cmp_lt_u32 s6, s4
  s_cbranch_scc1 crossed_middle
  s_endpgm

// program: cmpx_before_label
  s_cmp_eq_u32 s0, 0
  s_cbranch_scc1 cmpx_after
  v_cmpx_gt_f32 vcc, v0, v1
cmpx_after:
  s_mov_b32 s1, 5
  s_endpgm

// program: vs_minimal
  exp pos0 v0, v1, v2, v3 done
  exp param0 v1, v2, v3, v0
  s_endpgm

// program: vs_fetch
  s_swappc_b64 s[0:1], s[10:11]
  exp param0 v4, v5, v6, v7
  exp pos0 v4, v5, v6, v7 done
  s_endpgm

// program: fetch_user_sharp
  buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]

// program: fs_minimal
  v_interp_p1_f32 v2, v0, attr0.x
  v_interp_p2_f32 v2, v1, attr0.x
  exp mrt0 v2, v2, v2, v2 done vm
  s_endpgm

// program: cs_minimal
  buffer_load_dword v2, v0, s[0:3], 0 offen
  image_sample v[4:7], v[8:11], s[8:15], s[16:19] dmask:0xf
  buffer_store_dword v2, v0, s[0:3], 0 offen
  s_endpgm

// program: gs_minimal
  s_mov_b32 s2, s0
  s_endpgm

// program: hs_minimal
  s_add_u32 s3, s1, 4
  s_endpgm

// program: es_minimal
  buffer_store_dword v0, v1, s[0:3], 0 offen
  s_endpgm

// program: vs_fetch_only
  s_swappc_b64 s[0:1], s[10:11]
  s_endpgm

// program: fetch_adds_s4
  v_add_i32 v0, vcc, s4, v0
  s_setpc_b64 s[0:1]
