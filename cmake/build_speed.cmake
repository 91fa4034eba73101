# Build time: shared precompiled headers, and unity batches for the test and benchmark programs
# (the libraries' sources keep file-local names that clash in one translation unit). Either can
# be switched off (-DVELMORA_PCH=OFF, -DVELMORA_UNITY=OFF), for example to check that every file
# includes what it uses.
option(VELMORA_UNITY "Compile the test programs' sources in batches (unity build)" ON)
option(VELMORA_PCH "Precompile the headers most sources include" ON)

# The precompiled headers, all in one place. Project headers are named by path from the source
# root; moving one means changing its line here.
set(VELMORA_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <thread> <unordered_map> <utility> <vector>)
set(VELMORA_PCH_GPU
  <boost/container/small_vector.hpp>
  # Brings vulkan.hpp as the renderer configures it, fmt and the logging macros.
  video_core/renderer_vulkan/device/vk_common.h)
set(VELMORA_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

# ccache reuses objects built with a precompiled header only with this sloppiness.
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$" AND VELMORA_PCH)
    set(CMAKE_${lang}_COMPILER_LAUNCHER
        env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endif()
endforeach()

function(_velmora_pch_list out)
  set(headers)
  foreach(header ${ARGN})
    if(NOT header MATCHES "^<")
      set(header ${CMAKE_SOURCE_DIR}/${header})
    endif()
    list(APPEND headers ${header})
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# velmora_pch(<target> [GPU]): the target precompiles the standard headers (and with GPU the GPU
# library's) for itself.
function(velmora_pch target)
  if(NOT VELMORA_PCH)
    return()
  endif()
  set(names ${VELMORA_PCH_STD})
  if("GPU" IN_LIST ARGN)
    list(APPEND names ${VELMORA_PCH_GPU})
  endif()
  _velmora_pch_list(headers ${names})
  target_precompile_headers(${target} PRIVATE ${headers})
  # C and assembly sources, and a source compiled with options of its own, cannot use them.
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    get_source_file_property(source_options ${source} COMPILE_OPTIONS)
    if(source_options OR NOT source MATCHES "\\.(cpp|cxx)$")
      set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                  SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# velmora_unity(<target>): the target's own sources compile in batches of eight; the libraries'
# sources it compiles again (with ThreadSanitizer, say) stay apart.
function(velmora_unity target)
  if(NOT VELMORA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "^${CMAKE_SOURCE_DIR}/" AND
       NOT source MATCHES "^${CMAKE_SOURCE_DIR}/(tests|bench)/")
      set_source_files_properties(${source} DIRECTORY ${dir}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# velmora_shared_pch(<target>): the target reuses the precompiled headers of the targets that
# compile with the same flags: those that see the GPU library's headers or not, link gtest or
# not, build with ThreadSanitizer or not. One small target per kind builds them.
function(velmora_shared_pch target)
  if(NOT VELMORA_PCH)
    return()
  endif()
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(options ${target} COMPILE_OPTIONS)
  set(kind)
  set(names ${VELMORA_PCH_STD})
  set(link)
  if("${libs}" MATCHES "(^|[;,])velmora_gpu(>|;|$)")
    string(APPEND kind _gpu)
    list(APPEND names ${VELMORA_PCH_GPU})
    list(APPEND link velmora_gpu)
  endif()
  if("${libs}" MATCHES "GTest::")
    string(APPEND kind _gtest)
    list(APPEND names ${VELMORA_PCH_GTEST})
    list(APPEND link GTest::gtest GTest::gmock)
  endif()
  set(tsan OFF)
  if("${options}" MATCHES "-fsanitize=thread")
    string(APPEND kind _tsan)
    set(tsan ON)
  endif()
  set(owner velmora_pch${kind})
  if(NOT TARGET ${owner})
    set(stub ${CMAKE_BINARY_DIR}/pch/${owner}.cpp)
    file(GENERATE OUTPUT ${stub} CONTENT "// Builds the precompiled headers of ${owner}.\n")
    add_library(${owner} OBJECT ${stub})
    target_include_directories(${owner} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${owner} PRIVATE ${link})
    if(tsan)
      target_compile_options(${owner} PRIVATE -fsanitize=thread -O1 -g)
    endif()
    _velmora_pch_list(headers ${names})
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
  # With the standard headers precompiled, GCC 12 inlines string and vector code differently
  # and reports false bounds inside it; they stay warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=array-bounds
                           -Wno-error=stringop-overflow -Wno-error=restrict)
  endif()
endfunction()
