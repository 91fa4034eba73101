# isa_scan: the preparer's helper that finds the instructions the rewrite can emulate.
add_executable(isa_scan ${CMAKE_SOURCE_DIR}/tools/isa_scan.c
               ${CMAKE_SOURCE_DIR}/runtime/core/isa_decode.c)
target_include_directories(isa_scan PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(isa_scan PRIVATE Zydis::Zydis)
set_target_properties(isa_scan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
