# The import-name rows are generated from tools/import_names.txt with their NIDs.
set(_import_names_inc ${CMAKE_BINARY_DIR}/generated/runtime/core/import_names.inc)
add_custom_command(
  OUTPUT ${_import_names_inc}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/runtime/core
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/gen_import_names.py ${_import_names_inc}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_import_names.py ${CMAKE_SOURCE_DIR}/tools/nid.py
          ${CMAKE_SOURCE_DIR}/tools/import_names.txt
  COMMENT "Generating the import-name table"
  VERBATIM)
target_sources(ombrel4_runtime PRIVATE ${_import_names_inc})
target_link_libraries(ombrel4_runtime PUBLIC SDL2::SDL2)

# The emulator runs between two guest instructions, called from rewrite stubs that keep only the
# general registers: it must leave every vector register as the guest had it.
set_source_files_properties(${CMAKE_SOURCE_DIR}/runtime/core/isa_emulate.cpp PROPERTIES
                            COMPILE_OPTIONS "-mgeneral-regs-only")

# The rewrite table's records are checked against their instructions as the scanner decodes them.
target_link_libraries(ombrel4_runtime PRIVATE Zydis::Zydis)
