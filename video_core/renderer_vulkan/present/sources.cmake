# Screenshots are written as PNG files.
find_package(PNG REQUIRED)
target_link_libraries(velmora_gpu PUBLIC PNG::PNG)

