// program: fetch_basic
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
  tbuffer_load_format_xy v[8:9], v1, s[12:15], dfmt:11, nfmt:7, 0 idxen offset:8
  buffer_load_format_x v10, v0, s[4:7], 0 idxen offset:4
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]

// program: fetch_offsets
  v_add_i32 v0, vcc, s8, v0
  v_add_i32 v3, vcc, s9, v3
  s_setpc_b64 s[0:1]

// program: fetch_bad_add
  v_add_i32 v1, vcc, s8, v1
  s_setpc_b64 s[0:1]

// program: fetch_return_only
  s_setpc_b64 s[0:1]

// program: fetch_runaway
  s_nop 0
