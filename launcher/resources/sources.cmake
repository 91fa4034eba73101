# The launcher's resource folder: the runtime with its GPU library on its run path, the
# rewrite helper, the preparation scripts over the image tools, the patch compiler, the notice
# and the fallback cover.
set(LAUNCHER_RESOURCES_DIR ${CMAKE_BINARY_DIR}/launcher/resources)
set(_res_src ${CMAKE_SOURCE_DIR}/launcher/resources)
set(_res_scripts prepare.py link_libc.py link_modules.py content_profile.py isa_rewrite.py
                 game_image.py)
set(_res_tools prepare.py nid.py isa_rewrite.py import_names.txt)
set(_res_copies)
set(_res_inputs)
foreach(script ${_res_scripts})
  list(APPEND _res_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
       ${_res_src}/scripts/${script} ${LAUNCHER_RESOURCES_DIR}/scripts/${script})
  list(APPEND _res_inputs ${_res_src}/scripts/${script})
endforeach()
foreach(tool ${_res_tools})
  list(APPEND _res_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
       ${CMAKE_SOURCE_DIR}/tools/${tool} ${LAUNCHER_RESOURCES_DIR}/scripts/image_tools/${tool})
  list(APPEND _res_inputs ${CMAKE_SOURCE_DIR}/tools/${tool})
endforeach()
foreach(file launcher_py/patch_runner.py NOTICE.md NOTICE.zh-Hans.md NOTICE.zh-Hant.md
             ombrel4_cover_fallback.png)
  list(APPEND _res_copies COMMAND ${CMAKE_COMMAND} -E copy_if_different
       ${_res_src}/${file} ${LAUNCHER_RESOURCES_DIR}/${file})
  list(APPEND _res_inputs ${_res_src}/${file})
endforeach()
add_custom_command(OUTPUT ${LAUNCHER_RESOURCES_DIR}/.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LAUNCHER_RESOURCES_DIR}/bin/gpu
          ${LAUNCHER_RESOURCES_DIR}/scripts/image_tools ${LAUNCHER_RESOURCES_DIR}/launcher_py
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:ombrel4-core>
          $<TARGET_FILE:isa_scan> ${LAUNCHER_RESOURCES_DIR}/bin
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:velmoraportgpu>
          ${LAUNCHER_RESOURCES_DIR}/bin/gpu
  ${_res_copies}
  COMMAND ${CMAKE_COMMAND} -E touch ${LAUNCHER_RESOURCES_DIR}/.stamp
  DEPENDS ombrel4-core isa_scan velmoraportgpu ${_res_inputs}
  COMMENT "Laying out the launcher's resource folder" VERBATIM)
add_custom_target(launcher_resources ALL DEPENDS ${LAUNCHER_RESOURCES_DIR}/.stamp)
