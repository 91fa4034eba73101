# The GCN opcode enumeration and the instruction format tables come from the opcode table.
set(_gcn_gen_dir ${CMAKE_BINARY_DIR}/generated/shader_recompiler/frontend)
set(_gcn_gen_outputs ${_gcn_gen_dir}/opcodes.inc ${_gcn_gen_dir}/format_tables.inc)
add_custom_command(
  OUTPUT ${_gcn_gen_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gcn_gen_dir}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_gcn_tables.py
          ${CMAKE_SOURCE_DIR}/tools/data/gcn/gfx7-opcodes.tsv ${_gcn_gen_outputs}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_gcn_tables.py
          ${CMAKE_SOURCE_DIR}/tools/data/gcn/gfx7-opcodes.tsv
  COMMENT "Generating the GCN opcode and format tables")
add_custom_target(gcn_tables DEPENDS ${_gcn_gen_outputs})
add_dependencies(velmora_gpu gcn_tables)
target_sources(velmora_gpu PRIVATE ${_gcn_gen_outputs})
