# The movie player decodes with FFmpeg.
target_link_libraries(velmora_gpu PUBLIC PkgConfig::FFMPEG)
